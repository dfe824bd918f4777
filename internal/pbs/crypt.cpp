/*
 * Seals and opens encrypted blobs with AES-256-GCM and computes the keyed digests that name
 * chunks. deriveKeys expands the user's 32-byte key into the CryptKeys that the native functions
 * take. sealChunkNative writes magic at byte 0, CRC at 8, IV at 12 and tag at 28, then the
 * ciphertext, and openChunkNative reads the same offsets, so the two must change together.
 * openChunk reads another layout, a nonce followed directly by the sealed data, under a key passed
 * in by itself. No state is kept between calls.
 */
#include "pbs/crypt.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "pbs/codec.h"

namespace corvid::pbs {

namespace {

constexpr size_t kIvSize = 16;
constexpr size_t kTagSize = 16;

// Lets the context be released on each return path, including a cipher call that fails midway.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// AES-256-GCM with a 16-byte nonce, which the crypto layer's 12-byte form
// does not take. Fills ciphertext (as long as plain) and tag.
bool gcmSeal(std::string_view key, std::string_view iv, std::string_view plain, char* ct, char* tag) {
  // The order of the calls is fixed: choose the cipher, set the IV length, and only then pass key
  // and IV, since the default length is 12 bytes. Empty data skips the update, and the tag is
  // still produced. The length is passed as an int, so the data must fit into one.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(ct);
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(iv)) == 1 &&
         (plain.empty() || EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), static_cast<int>(plain.size())) == 1) &&
         EVP_EncryptFinal_ex(ctx.get(), o + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

// The plaintext is already in out before EVP_DecryptFinal_ex has compared the tag, so out must not
// be used when this returns false. The expected tag has to be set before that final call.
bool gcmOpen(std::string_view key, std::string_view iv, std::string_view ct, std::string_view tag, std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  out.assign(ct.size(), '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The control call takes a non-const pointer, hence the copy.
  std::string tag_copy(tag);
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(iv)) == 1 &&
         (ct.empty() || EVP_DecryptUpdate(ctx.get(), o, &len, U(ct), static_cast<int>(ct.size())) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag_copy.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), o + len, &len) == 1;
}

// GCM cannot tell a wrong key from damaged data, so both share one message. The wrapped
// ErrAuthFailed lets callers recognise the case without reading the text.
Error decryptFailed() {
  return Errorf("Entschlüsselung fehlgeschlagen (falscher Schlüssel oder beschädigt): %w", crypto::ErrAuthFailed);
}

}  // namespace

std::optional<CryptKeys> deriveKeys(std::string_view key) {
  // A key of any other length is refused, neither padded nor cut.
  if (key.size() != 32) return std::nullopt;
  CryptKeys k;
  k.enc = std::string(key);
  k.idKey = pbkdf2SHA256Once(key, kIdKeySalt, kIdKeyRounds);
  k.chunkKey = deriveChunkKey(key);
  return k;
}

std::string pbkdf2SHA256Once(std::string_view password, std::string_view salt, int iterations) {
  return crypto::Pbkdf2Sha256(password, salt, iterations, 32);
}

// HMAC is not symmetric in its arguments: swapping label and key would give another key, and
// chunks sealed so far would no longer open.
std::string deriveChunkKey(std::string_view key) { return crypto::HmacSha256(kChunkKeyLabel, key); }

// SHA-256 over the data followed by idKey. Equal data under one key gives equal digests, while
// another key gives different ones.
std::string chunkDigestNative(std::string_view data, const CryptKeys& keys) {
  crypto::Sha256Hasher h;
  h.Update(data);
  h.Update(keys.idKey);
  return h.Finish();
}

std::string keyFingerprint(const CryptKeys& keys) {
  // The fixed input is the SHA-256 of this text, by the format's definition.
  const std::string digest = chunkDigestNative(crypto::Sha256("Proxmox Backup Encryption Key Fingerprint"), keys);
  const std::string hex = base::HexEncode(digest);
  std::string out;
  // Puts a colon between bytes: 64 hex digits become 32 pairs with 31 colons, 95 characters.
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

Result<std::string> sealChunkNative(std::string_view data, const CryptKeys& keys) {
  // The IV depends on key and content, so the same data always seals to the same blob, and
  // different data practically never shares an IV, which GCM requires under one key.
  const std::string iv = crypto::HmacSha256(keys.enc, data).substr(0, kIvSize);
  std::string blob(kEncryptedHeaderSize + data.size(), '\0');
  char* ct = blob.data() + kEncryptedHeaderSize;
  // The tag goes straight to its place at 28 = 8 + 4 + 16, behind magic, CRC and IV.
  if (!gcmSeal(keys.enc, iv, data, ct, blob.data() + 28)) return Unexpected(Error("AES-GCM-Verschlüsselung fehlgeschlagen"));
  std::string head(kEncryptedMagic);
  // The CRC covers the ciphertext alone, so it can be computed only after sealing.
  AppendLe32(head, Crc32(std::string_view(ct, data.size())));
  head.append(iv);
  // head is 28 bytes long and replaces as many, so tag and ciphertext stay where they are.
  blob.replace(0, head.size(), head);
  return blob;
}

Result<std::string> openChunkNative(std::string_view blob, const CryptKeys& keys) {
  // This check keeps the reads at 8, 12 and 28 within the blob. A blob of just the header is valid
  // and holds empty data.
  if (blob.size() < kEncryptedHeaderSize) {
    return Unexpected(Errorf("verschlüsselter Blob zu kurz (%d Bytes)", blob.size()));
  }
  const std::string_view ct = blob.substr(kEncryptedHeaderSize);
  // The CRC needs no key, so plain damage is reported as such before a wrong key comes into
  // question.
  if (Crc32(ct) != LoadLe32(blob.data() + 8)) return Unexpected(Error("verschlüsselter Blob: CRC-Fehler"));
  std::string plain;
  if (!gcmOpen(keys.enc, blob.substr(12, kIvSize), ct, blob.substr(28, kTagSize), plain)) {
    return Unexpected(decryptFailed());
  }
  return plain;
}

Result<std::string> openChunk(std::string_view payload, std::string_view chunk_key) {
  // At least the 12 bytes of the nonce must be there, or the second substr would throw. Whether
  // the rest is long enough is left to Open.
  if (payload.size() <= 11) return Unexpected(Error("verschlüsselter Chunk zu kurz"));
  auto gcm = crypto::AesGcm::New(chunk_key);
  if (!gcm) return Unexpected(gcm.error());
  auto plain = gcm->Open(payload.substr(0, crypto::AesGcm::kNonceSize), payload.substr(crypto::AesGcm::kNonceSize));
  if (!plain) return Unexpected(decryptFailed());
  return std::move(*plain);
}

}  // namespace corvid::pbs
