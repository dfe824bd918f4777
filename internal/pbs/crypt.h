// Client-side encryption of chunks in the server's published format: an
// AES-256 key, an id key for keyed digests (PBKDF2 of the key), and encrypted
// blobs (magic, CRC-32, 16-byte IV, 16-byte GCM tag, ciphertext). The IV is
// derived from the data, so one chunk under one key always seals to the same
// blob. Chunks of an older at-rest scheme (a 12-byte nonce and GCM inside a
// plain or compressed blob) are still opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid::pbs {

// Salt and rounds of the id key, fixed by the server's key format.
inline constexpr std::string_view kIdKeySalt = "_id_key";
inline constexpr int kIdKeyRounds = 10;
// HMAC key that turns the vault key into the legacy at-rest chunk key.
inline constexpr std::string_view kChunkKeyLabel = "quill-dmx-sealkey-r02";

struct CryptKeys {
  std::string enc;       // AES-256 key (the configured key itself)
  std::string idKey;     // key of the keyed digests
  std::string chunkKey;  // key of the legacy at-rest scheme
};

// The key material of a 32-byte key; nullopt for any other length.
std::optional<CryptKeys> deriveKeys(std::string_view key);

// First 32-byte block of PBKDF2-HMAC-SHA256.
std::string pbkdf2SHA256Once(std::string_view password, std::string_view salt, int iterations);
// HMAC-SHA256 under the fixed label over the key.
std::string deriveChunkKey(std::string_view key);
// SHA-256 over data followed by the id key.
std::string chunkDigestNative(std::string_view data, const CryptKeys& keys);
// The key's fingerprint as the format writes it into a manifest: the keyed
// digest of a fixed input, 32 bytes in lower-case hex pairs joined by ':'.
std::string keyFingerprint(const CryptKeys& keys);

// The encrypted blob of data: 44 bytes longer than data.
Result<std::string> sealChunkNative(std::string_view data, const CryptKeys& keys);
// Opens an encrypted blob (the caller has checked its magic).
Result<std::string> openChunkNative(std::string_view blob, const CryptKeys& keys);
// Opens a legacy at-rest payload: 12-byte nonce, ciphertext, 16-byte tag.
Result<std::string> openChunk(std::string_view payload, std::string_view chunk_key);

}  // namespace corvid::pbs
