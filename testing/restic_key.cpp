/*
 * Builds and rewrites the key files of local restic repositories so that a password opens them
 * after a cheap scrypt run. Both entry points go through writeQuickKey, which derives keys from
 * the password and a new salt, seals the master key's JSON with them and stores the result.
 * Replacing a key first has to open the old one: derive, compare the tag, decrypt. Making a
 * repository draws a random master key instead and also seals the config with it. Failures travel
 * up as Result errors, and what was already written stays on disk.
 */
#include "testing/restic_key.h"

#include <dirent.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "sys/files.h"

namespace corvid::testkit {
namespace {

// restic's key layout: scrypt gives 64 bytes, the AES-256 key and then the
// Poly1305-AES key (k for the nonce's AES, r for Poly1305). A sealed text is
// IV || AES-256-CTR(text) || Poly1305 over the ciphertext with the IV as
// nonce.
constexpr size_t kAesKey = 32, kMacPart = 16, kIv = 16, kTag = 16;
// scrypt needs about 128 * N * r bytes of memory, here 128 * 1024 * 8 = 1 MiB. The same three
// values go into derive and into the key file, and they must agree or the password no longer opens
// the key.
constexpr uint64_t kQuickN = 1024, kQuickR = 8, kQuickP = 1;

// Raw bytes, not Base64. The same shape serves the keys derived from a password and the random
// master key, so seal works with either.
struct Keys {
  std::string aes, mac_k, mac_r;
};

// The same password, salt and parameters give the same keys, which is why a key file has to carry
// the salt and N, r and p.
Result<Keys> derive(const std::string& password, const std::string& salt, uint64_t n, uint64_t r, uint64_t p) {
  unsigned char out[kAesKey + 2 * kMacPart];
  // The 2 GiB argument is OpenSSL's memory limit for this call; parameters that need more fail. So
  // does an N that is not a power of two above 1, which covers the 0 that UseQuickResticKey passes
  // for a missing field.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, uint64_t{2} << 30, out, sizeof out) != 1) {
    return Unexpected(Errorf("scrypt N=%d r=%d p=%d failed", n, r, p));
  }
  const char* c = reinterpret_cast<const char*>(out);
  // Bytes 0-31 are the AES key, 32-47 are k and 48-63 are r; another order would give keys that
  // open nothing.
  return Keys{std::string(c, kAesKey), std::string(c + kAesKey, kMacPart), std::string(c + kAesKey + kMacPart, kMacPart)};
}

// Runs AES-256-CTR over a text, or AES-128-ECB over whole blocks for mac. CTR applies the same key
// stream both ways, so this encrypting call also decrypts. The key must hold 32 bytes for CTR and
// 16 for ECB, because OpenSSL reads as many as the cipher takes.
Result<std::string> aes(const std::string& key, const std::string& iv, const std::string& in, bool ctr) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = ctr ? EVP_aes_256_ctr() : EVP_aes_128_ecb();
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Padding is off so that the 16-byte nonce gives exactly 16 bytes; with padding, ECB would add a
  // second block. In ECB an input that is no multiple of 16 fails in the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, u(key), ctr ? u(iv) : nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(in),
                        static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return Unexpected(Error("AES failed"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Poly1305-AES: Poly1305 with r and, as its s, AES-128_k(nonce).
Result<std::string> mac(const Keys& keys, const std::string& nonce, const std::string& text) {
  // ECB takes no IV, hence the empty string; the 16-byte nonce is itself the block to encrypt.
  CORVID_ASSIGN_OR_RETURN(std::string s, aes(keys.mac_k, "", nonce, false));
  // OpenSSL takes Poly1305's 32-byte key as r followed by s, the reverse of the order in which
  // derive lays out k and r.
  const std::string key = keys.mac_r + s;
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> m(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), EVP_MAC_free);
  if (!m) return Unexpected(Error("no Poly1305 in OpenSSL"));
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(m.get()), EVP_MAC_CTX_free);
  unsigned char tag[kTag];
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_final(ctx.get(), tag, &len, sizeof tag) != 1 || len != kTag) {
    return Unexpected(Error("Poly1305 failed"));
  }
  return std::string(reinterpret_cast<const char*>(tag), kTag);
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Unexpected(Error("no random bytes"));
  }
  return out;
}

// IV || AES-256-CTR(text) || Poly1305-AES tag, as restic seals.
Result<std::string> seal(const Keys& keys, const std::string& text) {
  // Each seal needs a new IV: the same key and IV would repeat both the CTR key stream and the
  // Poly1305 key. The sealed text is 32 bytes longer than the plain one.
  CORVID_ASSIGN_OR_RETURN(std::string iv, randomBytes(kIv));
  CORVID_ASSIGN_OR_RETURN(std::string cipher_text, aes(keys.aes, iv, text, true));
  CORVID_ASSIGN_OR_RETURN(std::string tag, mac(keys, iv, cipher_text));
  return iv + cipher_text + tag;
}

// Writes a key file (named by the SHA-256 of its bytes, as restic names
// them) into keys_dir: key's fields with a quick derivation for password
// over the sealed master key.
Result<void> writeQuickKey(const std::string& keys_dir, nlohmann::json key, const std::string& password,
                           const std::string& master) {
  // key comes in by value, so the caller's JSON stays as it was, and fields not set below, such as
  // username, are carried over.
  CORVID_ASSIGN_OR_RETURN(std::string salt, randomBytes(64));
  CORVID_ASSIGN_OR_RETURN(Keys keys, derive(password, salt, kQuickN, kQuickR, kQuickP));
  CORVID_ASSIGN_OR_RETURN(std::string sealed, seal(keys, master));
  key["kdf"] = "scrypt";
  key["N"] = kQuickN;
  key["r"] = kQuickR;
  key["p"] = kQuickP;
  key["salt"] = base::Base64Encode(salt);
  key["data"] = base::Base64Encode(sealed);
  // Dumped once, because the name must be the hash of exactly the bytes that are written.
  const std::string bytes = key.dump();
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return Unexpected(Error("SHA-256 failed"));
  }
  return sys::WriteFile(
      sys::JoinPath(keys_dir, base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len))), bytes,
      0400);
}

// Skips names that start with a dot. An empty folder or one with several keys is an error, since
// the caller could not tell which key the password belongs to.
Result<std::string> onlyKeyFile(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(SysError("opendir", dir, errno));
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (names.size() != 1) return Unexpected(Errorf("%s holds %d keys, not one", dir, names.size()));
  return sys::JoinPath(dir, names[0]);
}

}  // namespace

Result<void> UseQuickResticKey(const std::string& repo, const std::string& password) {
  const std::string keys_dir = sys::JoinPath(repo, "keys");
  CORVID_ASSIGN_OR_RETURN(std::string old_path, onlyKeyFile(keys_dir));
  CORVID_ASSIGN_OR_RETURN(std::string text, sys::ReadFile(old_path));
  // Parsing without exceptions: bad JSON comes back as a discarded value, tested next.
  nlohmann::json key = nlohmann::json::parse(text, nullptr, false);
  if (key.is_discarded() || key.value("kdf", "") != "scrypt") return Unexpected(Errorf("%s: no scrypt key", old_path));

  CORVID_ASSIGN_OR_RETURN(std::string salt, base::Base64Decode(key.value("salt", "")));
  CORVID_ASSIGN_OR_RETURN(std::string sealed, base::Base64Decode(key.value("data", "")));
  // Keeps the substr arithmetic below from wrapping around: 20 bytes minus 32 would be a huge
  // size_t. Exactly 32 bytes pass and mean an empty ciphertext.
  if (sealed.size() < kIv + kTag) return Unexpected(Errorf("%s: sealed key too short", old_path));
  CORVID_ASSIGN_OR_RETURN(Keys old_keys, derive(password, salt, key.value("N", uint64_t{0}), key.value("r", uint64_t{0}),
                                                key.value("p", uint64_t{0})));
  const std::string iv = sealed.substr(0, kIv);
  const std::string cipher_text = sealed.substr(kIv, sealed.size() - kIv - kTag);
  CORVID_ASSIGN_OR_RETURN(std::string tag, mac(old_keys, iv, cipher_text));
  // The tag is the only sign of a wrong password, as CTR decryption would succeed with any key and
  // return noise.
  if (tag != sealed.substr(sealed.size() - kTag)) return Unexpected(Errorf("%s: the password does not open it", old_path));
  CORVID_ASSIGN_OR_RETURN(std::string master, aes(old_keys.aes, iv, cipher_text, true));

  // The new key is written before the old one goes, so a failure here leaves the repository
  // openable. If the unlink fails, both keys remain and a second call stops in onlyKeyFile.
  CORVID_TRY(writeQuickKey(keys_dir, key, password, master));
  if (::unlink(old_path.c_str()) != 0) return Unexpected(SysError("unlink", old_path, errno));
  return {};
}

Result<void> MakeQuickResticRepo(const std::string& repo, const std::string& password) {
  CORVID_TRY(sys::MkdirAll(repo, 0700));
  for (const char* dir : {"index", "keys", "locks", "snapshots"}) {
    CORVID_TRY(sys::MkdirAll(sys::JoinPath(repo, dir), 0700));
  }
  // The folders data/00 to data/ff; i = 10 gives "0a".
  for (int i = 0; i < 256; ++i) CORVID_TRY(sys::MkdirAll(sys::JoinPath(repo, "data", Sprintf("%02x", i)), 0700));

  CORVID_ASSIGN_OR_RETURN(std::string aes_key, randomBytes(kAesKey));
  CORVID_ASSIGN_OR_RETURN(std::string mac_k, randomBytes(kMacPart));
  CORVID_ASSIGN_OR_RETURN(std::string mac_r, randomBytes(kMacPart));
  // These bytes seal the config below, and the JSON carries the same ones to whoever opens the key
  // file, so both must come from the same three strings.
  const Keys master{aes_key, mac_k, mac_r};
  const nlohmann::json master_json = {
      {"mac", {{"k", base::Base64Encode(mac_k)}, {"r", base::Base64Encode(mac_r)}}},
      {"encrypt", base::Base64Encode(aes_key)},
  };
  const nlohmann::json key = {
      {"created", "2026-01-01T00:00:00Z"},
      {"username", "corvid-test"},
      {"hostname", "localhost"},
  };
  CORVID_TRY(writeQuickKey(sys::JoinPath(repo, "keys"), key, password, master_json.dump()));

  // Repository format 2 (what `restic init` makes today), a new id, and the
  // irreducible polynomial restic's own chunker tests use. The config is
  // never compressed.
  CORVID_ASSIGN_OR_RETURN(std::string id, randomBytes(32));
  const nlohmann::json config = {
      {"version", 2},
      {"id", base::HexEncode(id)},
      {"chunker_polynomial", "3da3358b4dc173"},
  };
  // Sealed with the master key, not with the password's keys, so the config stays readable when
  // UseQuickResticKey later replaces the key file.
  CORVID_ASSIGN_OR_RETURN(std::string sealed, seal(master, config.dump()));
  return sys::WriteFile(sys::JoinPath(repo, "config"), sealed, 0400);
}

}  // namespace corvid::testkit
