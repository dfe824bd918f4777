// Feeds arbitrary bytes to the backup-server client's decoders of server
// answers: indexes, blobs, chunks (plain, compressed, encrypted),
// manifests and snapshot lists (see testing/pbsserver/fuzz_input.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/pbsserver/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvid::testkit::FuzzPbsInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
