#include "config/store.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "crypto/crypto.h"
#include "base/encoding.h"
#include "sys/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/json.h"
#include "base/log.h"

namespace corvid::config {
namespace {

using namespace std::chrono_literals;

// The other program holds the file lock only while it writes the file.
constexpr auto kFileLockTimeout = 30s;
// Temporary files of a save: ".config-<random>.tmp" beside the file.
constexpr std::string_view kTempPrefix = ".config-";

// The management credentials that the file keeps sealed in place. Older or
// other writers may keep the sealed value beside an empty plain key instead.
struct Credential {
  std::string_view key;
  std::string_view sibling;
  std::string model::ManagementConfig::*field;
  std::string model::ManagementConfig::*sealed;
};
constexpr Credential kCredentials[] = {
    {"password", "passwordSealed", &model::ManagementConfig::Password, &model::ManagementConfig::PasswordSealed},
    {"enrollToken", "enrollTokenSealed", &model::ManagementConfig::EnrollToken,
     &model::ManagementConfig::EnrollTokenSealed},
    {"deviceKey", "deviceKeySealed", &model::ManagementConfig::DeviceKey, &model::ManagementConfig::DeviceKeySealed},
};

// The smallest sealed value of a non-empty text: nonce, one byte, tag.
constexpr size_t kMinSealed = crypto::AesGcm::kNonceSize + 1 + crypto::AesGcm::kTagSize;

std::string Digest(std::string_view data) { return crypto::Sha256(data); }

void WarnUnopenable(std::string_view field) {
  // The field's name only: the value is a credential.
  base::LogWarn("sealed management credential cannot be opened with this machine's key; keeping the stored text",
                {{"field", field}});
}

}  // namespace

struct Store::Loaded {
  model::Config cfg;
  bool needs_save = false;
};

Store::Store(std::string path, std::shared_ptr<const secrets::Store> secrets)
    : path_(std::move(path)), lock_path_(path_ + ".lock"), secrets_(std::move(secrets)) {}

Result<std::string> Store::ReadRaw(bool* missing) const {
  *missing = false;
  auto raw = sys::ReadFile(path_);
  if (!raw && raw.error().Is(ErrNotExist)) {
    *missing = true;
    return std::string();
  }
  return raw;
}

Result<Store::Loaded> Store::Decode(const std::string& raw) const {
  Loaded out;
  model::Config& cfg = out.cfg;
  if (auto r = DecodeJson(raw, cfg); !r) return Unexpected(Errorf("config %s is corrupt: %w", path_, r.error()));
  // A newer file is refused before anything is opened or changed.
  if (cfg.Version > kSupportedVersion) {
    return Unexpected(Errorf("config version %d is newer than supported %d", cfg.Version, kSupportedVersion));
  }

  // Open the sealed management credentials. A value that is not Base64 or
  // does not open is taken as plain text (files written by hand or by older
  // builds) and gets sealed by the save below.
  model::ManagementConfig& m = cfg.Settings.Management;
  for (const Credential& c : kCredentials) {
    std::string& value = m.*(c.field);
    // The sibling is only read: the plain key holds the value from now on.
    const std::string sibling = std::exchange(m.*(c.sealed), std::string());
    if (!value.empty()) {
      auto sealed = base::Base64Decode(value);
      if (sealed) {
        auto opened = secrets_->Open(*sealed);
        if (opened) {
          value = std::move(*opened);
          continue;
        }
        if (sealed->size() >= kMinSealed) WarnUnopenable(c.key);
      }
      out.needs_save = true;
      continue;
    }
    if (sibling.empty()) continue;
    auto sealed = base::Base64Decode(sibling);
    auto opened = sealed ? secrets_->Open(*sealed) : Result<std::string>(Unexpected(sealed.error()));
    if (!opened) {
      WarnUnopenable(c.sibling);
      continue;
    }
    value = std::move(*opened);
  }

  // Hours outside 0-23 cannot be saved any more; a file that holds them
  // still loads, and the window counts as always open (scheduled backups
  // are never held back by arithmetic on a nonsense hour).
  if (const model::TimeWindow& w = cfg.Settings.BackupWindow; !w.HoursValid()) {
    base::LogWarn("backup window hours outside 0-23; the window counts as always open",
                  {{"startHour", w.StartHour}, {"endHour", w.EndHour}});
  }

  const int64_t version = cfg.Version;
  if (version < 2) cfg.Settings.DiskImageUsnSkip = true;
  if (version < 3) cfg.Settings.DiskImageIncremental = true;
  cfg.Version = kSupportedVersion;
  // Source and exclude paths need no normalisation on this platform.
  if (version != cfg.Version) out.needs_save = true;
  return out;
}

Result<void> Store::Save(const model::Config& cfg) {
  model::Config file = cfg;
  model::ManagementConfig& m = file.Settings.Management;
  for (const Credential& c : kCredentials) {
    std::string& value = m.*(c.field);
    if (value.empty()) continue;
    auto sealed = secrets_->Seal(value);
    if (!sealed) return Unexpected(Errorf("sealing management %s: %w", c.key, sealed.error()));
    value = base::Base64Encode(*sealed);
  }
  const std::string data = EncodeJsonIndent(file);
  CORVID_TRY(sys::WriteFileAtomic(path_, data, 0600, kTempPrefix));
  disk_digest_ = Digest(data);
  return {};
}

// Reads the file again under the file lock and saves it when it is missing,
// older or holds plain credentials. first is what was decoded from the same
// content before the lock was taken, when there was a file then.
Result<void> Store::LoadLocked(const std::string* first_raw, Loaded* first) {
  bool missing = false;
  CORVID_ASSIGN_OR_RETURN(std::string raw, ReadRaw(&missing));
  if (missing) {
    cfg_ = model::DefaultConfig();
    return Save(cfg_);
  }
  Loaded loaded;
  if (first_raw != nullptr && *first_raw == raw) {
    loaded = std::move(*first);  // unchanged meanwhile: decoded (and warned about) once
  } else {
    CORVID_ASSIGN_OR_RETURN(loaded, Decode(raw));
  }
  cfg_ = std::move(loaded.cfg);
  disk_digest_ = Digest(raw);
  if (loaded.needs_save) return Save(cfg_);
  return {};
}

void Store::SweepStaleTemps() const {
  // Every save holds the file lock; when we get it at once, no save is in
  // progress and every temporary file there is a leftover.
  auto file_lock = sys::FileLock::TryLock(lock_path_, sys::FileLock::Mode::kExclusive);
  if (!file_lock || !*file_lock) return;
  const std::string dir = sys::DirName(path_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > kTempPrefix.size() + 4 && name.substr(0, kTempPrefix.size()) == kTempPrefix &&
        name.substr(name.size() - 4) == ".tmp" && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(d);
  if (removed > 0) base::LogInfo("removed leftover temporary files of the configuration", {{"count", removed}});
}

Result<std::unique_ptr<Store>> Store::Load(const Paths& paths, std::shared_ptr<const secrets::Store> secrets) {
  if (secrets == nullptr) return Unexpected(Error("config: no secrets store"));
  std::unique_ptr<Store> store(new Store(paths.ConfigFile, std::move(secrets)));
  std::unique_lock<std::shared_mutex> lock(store->mu_);
  store->SweepStaleTemps();

  // The common start reads a current file and writes nothing: no file lock.
  bool missing = false;
  CORVID_ASSIGN_OR_RETURN(std::string raw, store->ReadRaw(&missing));
  std::optional<Loaded> first;
  if (!missing) {
    CORVID_ASSIGN_OR_RETURN(first, store->Decode(raw));
    if (!first->needs_save) {
      store->cfg_ = std::move(first->cfg);
      store->disk_digest_ = Digest(raw);
      return store;
    }
  }
  // A write is due. The other program may be doing the same right now, so
  // read again under the file lock and decide from what is there then.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFileLockTimeout);
  ScopedCancel guard(cancel);
  CORVID_ASSIGN_OR_RETURN(sys::FileLock file_lock, sys::FileLock::Lock(ctx, store->lock_path_,
                                                                          sys::FileLock::Mode::kExclusive));
  CORVID_TRY(store->LoadLocked(first ? &raw : nullptr, first ? &*first : nullptr));
  return store;
}

model::Config Store::Get() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return cfg_;
}

Result<void> Store::Update(const ChangeFunc& change) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFileLockTimeout);
  ScopedCancel guard(cancel);
  CORVID_ASSIGN_OR_RETURN(sys::FileLock file_lock,
                          sys::FileLock::Lock(ctx, lock_path_, sys::FileLock::Mode::kExclusive));

  // The other program saved since we last read or wrote the file: start from
  // its content, so that our save keeps what it added.
  bool missing = false;
  CORVID_ASSIGN_OR_RETURN(std::string raw, ReadRaw(&missing));
  if (!missing && Digest(raw) != disk_digest_) {
    CORVID_ASSIGN_OR_RETURN(Loaded loaded, Decode(raw));
    cfg_ = std::move(loaded.cfg);
    disk_digest_ = Digest(raw);
  }

  model::Config next = cfg_;
  CORVID_TRY(change(next));
  model::Config previous = std::exchange(cfg_, std::move(next));
  if (auto saved = Save(cfg_); !saved) {
    cfg_ = std::move(previous);
    return saved;
  }
  return {};
}

Result<model::ProtectedItem> Store::ItemByID(const Uuid& id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& item : cfg_.Items) {
    if (item.ID == id) return item;
  }
  return Unexpected(Errorf("protected item %s: %w", id.String(), ErrNotFound));
}

Result<model::Vault> Store::VaultByID(const Uuid& id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& vault : cfg_.Vaults) {
    if (vault.ID == id) return vault;
  }
  return Unexpected(Errorf("vault %s: %w", id.String(), ErrNotFound));
}

}  // namespace corvid::config
