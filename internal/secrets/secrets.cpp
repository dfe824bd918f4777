#include "secrets/secrets.h"

#include <array>

#include "base/random.h"
#include "crypto/crypto.h"
#include "sys/files.h"
#include "base/format.h"

namespace corvid::secrets {
namespace {

constexpr size_t kKeySize = 32;

class FileStore final : public Store {
 public:
  explicit FileStore(crypto::AesGcm aead) : aead_(std::move(aead)) {}

  Result<std::string> Open(std::string_view sealed) const override {
    if (sealed.empty()) return std::string();
    if (sealed.size() < crypto::AesGcm::kNonceSize) return Unexpected(ErrTooShort);
    return aead_.Open(sealed.substr(0, crypto::AesGcm::kNonceSize), sealed.substr(crypto::AesGcm::kNonceSize));
  }

  Result<std::string> Seal(std::string_view clear) const override {
    if (clear.empty()) return std::string();
    std::array<char, crypto::AesGcm::kNonceSize> nonce{};
    CORVID_TRY(base::RandomBytes(nonce.data(), nonce.size()));
    const std::string_view n(nonce.data(), nonce.size());
    CORVID_ASSIGN_OR_RETURN(std::string body, aead_.Seal(n, clear));
    std::string out;
    out.reserve(n.size() + body.size());
    out.append(n).append(body);
    return out;
  }

 private:
  const crypto::AesGcm aead_;
};

// The key of path, made when missing. Both programs may start at once on a
// fresh installation: the new key is published with an exclusive create, and
// the loser of that race reads the winner's key, so both seal alike.
Result<std::string> LoadOrCreateKey(const std::string& path) {
  auto key = sys::ReadFileNoFollow(path);
  if (key) return key;
  if (!key.error().Is(ErrNotExist)) return Unexpected(key.error());

  std::string fresh(kKeySize, '\0');
  CORVID_TRY(base::RandomBytes(fresh.data(), fresh.size()));
  CORVID_ASSIGN_OR_RETURN(bool created, sys::CreateExclusive(path, fresh, 0600));
  if (created) return fresh;
  return sys::ReadFileNoFollow(path);
}

}  // namespace

Result<std::shared_ptr<const Store>> New(std::string_view dir) {
  const std::string path = sys::JoinPath(dir, kKeyFileName);
  CORVID_ASSIGN_OR_RETURN(std::string key, LoadOrCreateKey(path));
  if (key.size() != kKeySize) {
    return Unexpected(Errorf("secrets: key file %s has invalid length %d", path, key.size()));
  }
  CORVID_ASSIGN_OR_RETURN(crypto::AesGcm aead, crypto::AesGcm::New(key));
  return std::shared_ptr<const Store>(std::make_shared<FileStore>(std::move(aead)));
}

}  // namespace corvid::secrets
