// Feeds arbitrary bytes to the reader of archive file lists: as a stored
// blob, as its gzip payload, as the JSON document or as a blob read with a
// key (first byte; see testing/pbsserver/fuzz_pxar.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/pbsserver/fuzz_pxar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvid::testkit::FuzzFileList(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
