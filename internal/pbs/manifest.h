// The snapshot manifest "index.json.blob": the archives and file blobs of a
// snapshot with their crypt mode, checksum and size, plus the marker that
// tells readers the snapshot's chunks are encrypted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace corvid::pbs {

class ZstdDecoder;

inline constexpr std::string_view kManifestName = "index.json.blob";
// Key in the manifest's unprotected section; "v2": chunks are encrypted
// blobs; "v1": chunks of the legacy at-rest scheme.
inline constexpr std::string_view kEncMarkerKey = "corvid-enc";
// Key in the unprotected section: the fingerprint of the key that sealed
// the snapshot's chunks (keyFingerprint), written as the format's own
// clients write it.
inline constexpr std::string_view kKeyFingerprintKey = "key-fingerprint";

struct ManifestFile {
  std::string Filename{};
  std::string CryptMode{};  // "encrypt" or "none"
  std::string Csum{};       // 64 lower-case hex digits
  int64_t Size = 0;

  static constexpr auto JsonFields() {
    using S = ManifestFile;
    return std::tuple(json::Field("filename", &S::Filename), json::Field("crypt-mode", &S::CryptMode),
                      json::Field("csum", &S::Csum), json::Field("size", &S::Size));
  }
};

struct Manifest {
  std::string BackupID{};
  int64_t BackupTime = 0;
  std::string BackupType{};
  std::vector<ManifestFile> Files{};  // written as [] when empty: the server refuses null
  std::optional<std::string> Signature{};  // always null: not signed
  std::map<std::string, std::string> Unprotected{};

  static constexpr auto JsonFields() {
    using S = Manifest;
    return std::tuple(json::Field("backup-id", &S::BackupID), json::Field("backup-time", &S::BackupTime),
                      json::Field("backup-type", &S::BackupType), json::Field("files", &S::Files),
                      json::Field("signature", &S::Signature), json::OmitEmpty("unprotected", &S::Unprotected));
  }
};

// The JSON document of a stored manifest blob (plain or compressed, as the
// server keeps it), or bare JSON; nullopt when it cannot be decoded.
std::optional<json::Value> manifestDocument(std::string_view raw, ZstdDecoder& decoder);

// Whether the manifest marks the snapshot as encrypted ("v1" or "v2").
bool ManifestEncrypted(std::string_view raw, ZstdDecoder& decoder);

// What a reader or a later backup needs of a stored manifest: each file's
// crypt mode, checksum and size (by name), the encryption marker and the
// key fingerprint ("" when absent). A crypt mode left out is "none"; a
// checksum or size that is missing or malformed stays empty or -1.
struct ManifestSummary {
  std::map<std::string, ManifestFile> Files;
  std::string Marker;
  std::string KeyFingerprint;
};
// nullopt when the manifest cannot be read.
std::optional<ManifestSummary> summarizeManifest(std::string_view raw, ZstdDecoder& decoder);

}  // namespace corvid::pbs
