// The configuration store: the one in-memory Config of this process over
// config.json. Readers get deep copies; changes are transactions that are
// written back atomically (the file always holds an old or a new complete
// configuration, mode 0600).
//
// The agent and corvid-cli each keep their own store over the same file. So
// that neither silently drops what the other wrote, every save is made under
// an advisory lock on "config.json.lock", and an Update first re-reads the
// file when it changed on disk since this process last read or wrote it.
//
// The management credentials (password, enrolment token, device key) are
// plain text in memory and in every copy handed out; in the file each is the
// Base64 text of its value sealed with the secrets store. Never log a Config
// or its Settings: they carry those credentials in clear.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/uuid.h"
#include "config/paths.h"
#include "model/model.h"
#include "secrets/secrets.h"

namespace corvid::config {

// Wrapped by ItemByID and VaultByID for unknown ids.
inline const Error ErrNotFound = Error("not found");

// The newest file version this build reads.
inline constexpr int64_t kSupportedVersion = model::kConfigVersion;

class Store {
 public:
  using ChangeFunc = std::function<Result<void>(model::Config&)>;

  // Opens paths.ConfigFile, creating it with the default configuration when
  // it is missing, and migrating older versions. A corrupt file ("config %s
  // is corrupt: %w") and a newer version ("config version %d is newer than
  // supported %d") are refused and left untouched.
  static Result<std::unique_ptr<Store>> Load(const Paths& paths, std::shared_ptr<const secrets::Store> secrets);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy of the current configuration.
  model::Config Get() const;

  // Runs change on a copy and, when it succeeds, makes the copy current and
  // saves it. A failing change or save leaves memory and file as they were
  // and returns that error. change runs under the store's lock and must not
  // call the store.
  Result<void> Update(const ChangeFunc& change);

  // Copies of one item or vault; unknown ids wrap ErrNotFound.
  Result<model::ProtectedItem> ItemByID(const Uuid& id) const;
  Result<model::Vault> VaultByID(const Uuid& id) const;

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, std::shared_ptr<const secrets::Store> secrets);

  struct Loaded;
  Result<Loaded> Decode(const std::string& raw) const;
  Result<std::string> ReadRaw(bool* missing) const;
  Result<void> LoadLocked(const std::string* first_raw, Loaded* first);
  Result<void> Save(const model::Config& cfg);  // caller holds both locks
  // Removes temporary files that a writer killed mid-save left beside the
  // file; only while no writer can be at work (the file lock is free).
  void SweepStaleTemps() const;

  const std::string path_;
  const std::string lock_path_;
  const std::shared_ptr<const secrets::Store> secrets_;

  mutable std::shared_mutex mu_;  // guards cfg_ and disk_digest_
  model::Config cfg_;
  // SHA-256 of the file content this process last read or wrote, to notice
  // a save by the other program.
  std::string disk_digest_;
};

}  // namespace corvid::config
