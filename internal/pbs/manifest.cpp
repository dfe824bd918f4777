#include "pbs/manifest.h"

#include <limits>

#include "pbs/codec.h"

namespace corvid::pbs {

namespace {
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (obj.type != json::Value::Type::kObject) return nullptr;
  const json::Value* found = nullptr;
  for (size_t i = 0; i < obj.keys.size(); ++i) {
    if (obj.keys[i] == key) found = &obj.items[i];  // the last duplicate wins
  }
  return found;
}
}  // namespace

std::optional<json::Value> manifestDocument(std::string_view raw, ZstdDecoder& decoder) {
  std::string text;
  if (raw.size() >= kBlobHeaderSize && (raw.substr(0, 8) == kUncompressedMagic || raw.substr(0, 8) == kCompressedMagic)) {
    auto payload = decodeBlob(raw, decoder);
    if (!payload) return std::nullopt;
    text = std::move(*payload);
  } else {
    text = std::string(raw);
  }
  auto doc = json::Parse(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

bool ManifestEncrypted(std::string_view raw, ZstdDecoder& decoder) {
  auto doc = manifestDocument(raw, decoder);
  if (!doc) return false;
  const json::Value* unprotected = member(*doc, "unprotected");
  if (unprotected == nullptr) return false;
  const json::Value* marker = member(*unprotected, kEncMarkerKey);
  return marker != nullptr && marker->type == json::Value::Type::kString &&
         (marker->text == "v1" || marker->text == "v2");
}

std::optional<ManifestSummary> summarizeManifest(std::string_view raw, ZstdDecoder& decoder) {
  auto doc = manifestDocument(raw, decoder);
  if (!doc) return std::nullopt;
  const json::Value* files = member(*doc, "files");
  if (files == nullptr || files->type != json::Value::Type::kArray) return std::nullopt;
  ManifestSummary out;
  if (const json::Value* unprotected = member(*doc, "unprotected"); unprotected != nullptr) {
    const json::Value* marker = member(*unprotected, kEncMarkerKey);
    if (marker != nullptr) out.Marker = marker->type == json::Value::Type::kString ? marker->text : "?";
    const json::Value* fp = member(*unprotected, kKeyFingerprintKey);
    if (fp != nullptr) out.KeyFingerprint = fp->type == json::Value::Type::kString ? fp->text : "?";
  }
  for (const auto& f : files->items) {
    const json::Value* name = member(f, "filename");
    if (name == nullptr || name->type != json::Value::Type::kString) continue;
    const json::Value* mode = member(f, "crypt-mode");
    const json::Value* csum = member(f, "csum");
    const json::Value* size = member(f, "size");
    ManifestFile entry{name->text, "none", "", -1};
    // The server leaves out the crypt mode of plain files.
    if (mode != nullptr && mode->type == json::Value::Type::kString) entry.CryptMode = mode->text;
    if (csum != nullptr && csum->type == json::Value::Type::kString) entry.Csum = csum->text;
    if (size != nullptr && size->type == json::Value::Type::kNumber && size->number == json::Value::Number::kUint &&
        size->uint_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      entry.Size = static_cast<int64_t>(size->uint_value);
    }
    out.Files[name->text] = std::move(entry);
  }
  return out;
}

}  // namespace corvid::pbs
