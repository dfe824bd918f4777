// ParseGPT and WholeDiskNTFSVolumes over arbitrary disk bytes: no crash, no
// hang, bounded memory, clean names.
// Seeds: internal/diskimage/testdata/fuzz/gpt
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testing/ntfs/image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvid::testkit::ntfs::FuzzGPT(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
