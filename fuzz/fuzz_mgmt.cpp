// Reads arbitrary bytes as a heartbeat reply and puts every command through
// the signature check. Whatever decodes must hold each payload and vault
// config as bytes that stand in the reply and parse as JSON on their own;
// nothing may crash or pass the check without the key's signature.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "mgmt/signing.h"
#include "mgmt/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = corvid::mgmt::DecodeHeartbeatResponse(body);
  if (!reply) return 0;
  auto check_raw = [&](const std::string& raw) {
    if (raw.empty()) return;
    if (body.find(raw) == std::string_view::npos) std::abort();
    if (!corvid::json::Parse(raw)) std::abort();
  };
  const std::string key(32, '\x42');
  for (const auto& c : reply->Commands) {
    check_raw(c.Payload.text);
    const corvid::mgmt::SignedCommand sc{.id = c.ID, .kind = c.Kind, .payload = c.Payload.text,
                                         .issued_at = c.IssuedAt, .expiry = c.Expiry, .sig = c.Sig};
    // No input can carry a valid signature of this key.
    if (corvid::mgmt::VerifyCommand(key, "device-1", 1800000000, sc)) std::abort();
  }
  if (!reply->GlobalVaults.is_null()) {
    for (const auto& g : reply->GlobalVaults) check_raw(g.Config.text);
  }
  return 0;
}
