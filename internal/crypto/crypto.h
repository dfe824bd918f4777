// Hashes, MACs, key derivation, authenticated encryption and random bytes,
// all over OpenSSL 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvid::crypto {

// Raw 32-byte digests.
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t key_len);

// Incremental SHA-256 for streams and files.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  std::string Finish();  // raw 32 bytes

 private:
  void* ctx_;
};

inline const Error ErrAuthFailed = Error("cipher: message authentication failed");

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, no associated data
// unless given. Seal returns ciphertext||tag.
class AesGcm {
 public:
  static Result<AesGcm> New(std::string_view key);  // key must be 32 bytes
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad = {}) const;
  // Seal writing ciphertext and tag to out, which holds plaintext.size() +
  // kTagSize bytes: for callers that seal many blocks into one buffer of
  // their own (aligned, or with a header in front). out may be
  // plaintext.data() itself: the block is then sealed in place.
  Result<void> SealInto(char* out, std::string_view nonce, std::string_view plaintext,
                        std::string_view aad = {}) const;
  // ErrAuthFailed when the tag does not match or the input is too short.
  Result<std::string> Open(std::string_view nonce, std::string_view sealed, std::string_view aad = {}) const;
  // Open into out, whose memory is reused (for callers opening many large
  // blocks in a row); out's content is unspecified after a failure.
  Result<void> OpenInto(std::string& out, std::string_view nonce, std::string_view sealed,
                        std::string_view aad = {}) const;

  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

 private:
  explicit AesGcm(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Overwrites a secret in clear (password, key) before its memory is given
// back, and empties it.
void WipeSecret(std::string& secret);

// A password or key in clear that is wiped when it goes away (and when it
// is moved from). Converts from text; str() gives it back.
class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string s) : s_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  SecretText(const char* s) : s_(s) {}             // NOLINT(google-explicit-constructor)
  SecretText(const SecretText& o) = default;
  SecretText(SecretText&& o) noexcept : s_(o.s_) { WipeSecret(o.s_); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      WipeSecret(s_);
      s_ = o.s_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      WipeSecret(s_);
      s_ = o.s_;
      WipeSecret(o.s_);
    }
    return *this;
  }
  ~SecretText() { WipeSecret(s_); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  friend bool operator==(const SecretText& a, std::string_view b) { return a.s_ == b; }

 private:
  std::string s_;
};

// Constant-time comparison.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// An Ed25519 public key (plain Ed25519: no pre-hashing, no context), made
// once and used for many checks.
class Ed25519PublicKey {
 public:
  // From the 32 raw key bytes.
  static Result<Ed25519PublicKey> FromRaw(std::string_view key);
  // Whether signature (64 bytes) is this key's over message.
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// SipHash-2-4 of data under the 128-bit key k0 || k1 (each taken as 8
// little-endian bytes), as a 64-bit value. Archive formats use it to hash
// names into lookup tables; it is cheap enough to run once per file.
uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace corvid::crypto
