// ReadListing over arbitrary bytes, as a gzip stream and as the JSON text
// inside one: no crash, bounded memory, and what it accepts is consistent and
// reads back unchanged after WriteGzip.
// Seeds: internal/diskimage/testdata/fuzz/listing
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/ntfs/image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvid::testkit::ntfs::FuzzListing(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
