/*
 * Wraps OpenSSL in functions that take string views and return raw bytes, with failures in the
 * AES-GCM and key-loading code reported through Result. AesGcm keeps just its key: each seal or
 * open builds its own cipher context, so nothing carries over between calls. Seal and Open provide
 * a string and leave the checks and cipher steps to SealInto and OpenInto. Sha256Hasher is the
 * stateful part, fed by Update calls that must all come before Finish.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/format.h"

namespace corvid::crypto {

std::string Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t key_len) {
  std::string out(key_len, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), static_cast<int>(key_len), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
// The hasher owns ctx_, which is why copying is deleted: two copies would free the same context.
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Ends the calculation: OpenSSL takes no more data on a finalised context until it is initialised
// again, which only the constructor does.
std::string Sha256Hasher::Finish() {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

Result<AesGcm> AesGcm::New(std::string_view key) {
  // OpenSSL later gets the key as a bare pointer and reads 32 bytes for AES-256, so the length has
  // to be settled here.
  if (key.size() != 32) return Unexpected(Errorf("crypto/aes: invalid key size %d", key.size()));
  return AesGcm(std::string(key));
}

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

Result<std::string> AesGcm::Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad) const {
  std::string out(plaintext.size() + kTagSize, '\0');
  CORVID_TRY(SealInto(out.data(), nonce, plaintext, aad));
  return out;
}

Result<void> AesGcm::SealInto(char* out, std::string_view nonce, std::string_view plaintext,
                              std::string_view aad) const {
  // The cipher is left at GCM's default 12-byte nonce and receives a pointer without a length, so
  // this check also keeps that read in bounds.
  if (nonce.size() != kNonceSize) return Unexpected(Error("crypto/cipher: incorrect nonce length given to GCM"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  // The order is fixed: key and nonce, then associated data (null output marks it as such), then
  // plaintext, and the tag only after the final step. The tag lands right behind the ciphertext,
  // so 19 plaintext bytes put it at offsets 19 to 34.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plaintext.size()) != 1) {
    return Unexpected(Error("AES-GCM encryption failed"));
  }
  return {};
}

Result<std::string> AesGcm::Open(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  std::string out;
  CORVID_TRY(OpenInto(out, nonce, sealed, aad));
  return out;
}

Result<void> AesGcm::OpenInto(std::string& out, std::string_view nonce, std::string_view sealed,
                              std::string_view aad) const {
  if (nonce.size() != kNonceSize) return Unexpected(Error("crypto/cipher: incorrect nonce length given to GCM"));
  // Exactly 16 bytes is allowed through: that is the tag of an empty plaintext.
  if (sealed.size() < kTagSize) return Unexpected(ErrAuthFailed);
  size_t n = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Resizing may move the buffer, so it comes before the pointer is taken.
  out.resize(n);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  // The final step compares tags, so the expected one must be set before it. Plaintext is already
  // in out by then and must not be used if this fails.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    return Unexpected(ErrAuthFailed);
  }
  return {};
}

void WipeSecret(std::string& secret) {
  // Covers the capacity, not just the size, since a string that was shortened still holds old
  // bytes past its end. OPENSSL_cleanse is not optimised away as a plain memset could be.
  OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

Result<Ed25519PublicKey> Ed25519PublicKey::FromRaw(std::string_view key) {
  if (key.size() != 32) return Unexpected(Errorf("Ed25519 key: %d bytes, want 32", key.size()));
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!k) return Unexpected(Error("Ed25519 key: not usable"));
  Ed25519PublicKey out;
  // Copies of the object share this one key, freed with the last of them.
  out.key_ = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  return out;
}

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  // A default-constructed object has no key and verifies nothing.
  if (!key_ || signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing, and it needs the one-shot
  // verify call below.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, which also keeps CRYPTO_memcmp from reading past the shorter
  // input.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvid::crypto
