/*
 * Reads backup manifests, either as plain JSON or wrapped in a blob, and reports what they say
 * about encryption and files. Both public queries go through manifestDocument, which unwraps and
 * parses the text. After that they are lenient in different ways: one reduces everything
 * unreadable to false, the other gives up only without a file list and otherwise keeps defaults
 * for odd fields.
 */
#include "pbs/manifest.h"

#include <limits>

#include "pbs/codec.h"

namespace corvid::pbs {

std::optional<json::Value> manifestDocument(std::string_view raw, ZstdDecoder& decoder) {
  std::string text;
  // Without one of the two blob magics the bytes are taken as JSON text themselves.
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

// False also covers a manifest that cannot be decoded or parsed and a marker with another value,
// so it does not prove that the backup is plain.
bool ManifestEncrypted(std::string_view raw, ZstdDecoder& decoder) {
  auto doc = manifestDocument(raw, decoder);
  if (!doc) return false;
  const json::Value* unprotected = json::Member(*doc, "unprotected");
  if (unprotected == nullptr) return false;
  const json::Value* marker = json::Member(*unprotected, kEncMarkerKey);
  return marker != nullptr && marker->type == json::Value::Type::kString &&
         (marker->text == "v1" || marker->text == "v2");
}

std::optional<ManifestSummary> summarizeManifest(std::string_view raw, ZstdDecoder& decoder) {
  auto doc = manifestDocument(raw, decoder);
  if (!doc) return std::nullopt;
  const json::Value* files = json::Member(*doc, "files");
  if (files == nullptr || files->type != json::Value::Type::kArray) return std::nullopt;
  ManifestSummary out;
  if (const json::Value* unprotected = json::Member(*doc, "unprotected"); unprotected != nullptr) {
    const json::Value* marker = json::Member(*unprotected, kEncMarkerKey);
    // "?" keeps a marker of the wrong type apart from one that is absent; the fingerprint below is
    // treated the same way.
    if (marker != nullptr) out.Marker = marker->type == json::Value::Type::kString ? marker->text : "?";
    const json::Value* fp = json::Member(*unprotected, kKeyFingerprintKey);
    if (fp != nullptr) out.KeyFingerprint = fp->type == json::Value::Type::kString ? fp->text : "?";
  }
  for (const auto& f : files->items) {
    const json::Value* name = json::Member(f, "filename");
    // An entry without a usable name is left out, and the rest of the list still counts.
    if (name == nullptr || name->type != json::Value::Type::kString) continue;
    const json::Value* mode = json::Member(f, "crypt-mode");
    const json::Value* csum = json::Member(f, "csum");
    const json::Value* size = json::Member(f, "size");
    // These values stay where a field is absent or has the wrong type; a size of -1 means unknown.
    ManifestFile entry{name->text, "none", "", -1};
    // The server leaves out the crypt mode of plain files.
    if (mode != nullptr && mode->type == json::Value::Type::kString) entry.CryptMode = mode->text;
    if (csum != nullptr && csum->type == json::Value::Type::kString) entry.Csum = csum->text;
    // The upper bound keeps the cast below from turning a huge size negative.
    if (size != nullptr && size->type == json::Value::Type::kNumber && size->number == json::Value::Number::kUint &&
        size->uint_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      entry.Size = static_cast<int64_t>(size->uint_value);
    }
    // If a name occurs twice, the later entry replaces the earlier one.
    out.Files[name->text] = std::move(entry);
  }
  return out;
}

}  // namespace corvid::pbs
