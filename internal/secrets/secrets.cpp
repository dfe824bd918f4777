#include "secrets/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "sys/files.h"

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

// A key file that others may read (copied in by hand, restored from a
// backup) is brought back to owner-only, with a warning.
void TightenKeyMode(const std::string& path) {
  auto f = sys::File::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!f) return;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0 || (st.st_mode & 077) == 0) return;
  auto fixed = f->Chmod(0600);
  base::LogWarn("secrets: key file was readable by others; permissions set to 0600",
                {{"path", path},
                 {"mode", Sprintf("%04o", st.st_mode & 07777)},
                 {"err", fixed ? std::string() : fixed.error().message()}});
}

// The key of path, made when missing. Both programs may start at once on a
// fresh installation: the new key is published with an exclusive create, and
// the loser of that race reads the winner's key, so both seal alike.
Result<std::string> LoadOrCreateKey(const std::string& path) {
  auto key = sys::ReadFileNoFollow(path);
  if (key) {
    TightenKeyMode(path);
    return key;
  }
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
