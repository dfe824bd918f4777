// Feeds arbitrary bytes to the pxar readers as an archive stream: listing,
// a walk that writes nothing, and extraction into a scratch folder (see
// testing/pbsserver/fuzz_pxar.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/pbsserver/fuzz_pxar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvid::testkit::FuzzPxarArchive(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
