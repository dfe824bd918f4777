// The context most test calls run under: never cancelled, no deadline.
#pragma once

#include "base/context.h"

namespace corvid::testkit {

inline const Context kBg = Context::Background();

}  // namespace corvid::testkit
