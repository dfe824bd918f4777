// Reads arbitrary bytes as config.json. Invalid documents must fail cleanly;
// whatever loads must write out and read back to the same configuration.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "model/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvid::model::Config cfg;
  if (!corvid::DecodeJson(text, cfg)) return 0;

  const std::string written = corvid::EncodeJsonIndent(cfg);
  corvid::model::Config again;
  if (!corvid::DecodeJson(written, again)) std::abort();
  if (!(again == cfg)) std::abort();
  if (corvid::EncodeJsonIndent(again) != written) std::abort();
  return 0;
}
