#include "power/power.h"

namespace corvid::power {

void Release() {}

}  // namespace corvid::power
