// Run-list decoding on arbitrary bytes: no crash, no hang, bounded memory.
// Seeds: internal/diskimage/testdata/fuzz/runlist
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/ntfs/ntfs_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvid::testkit::ntfs::FuzzRunList(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
