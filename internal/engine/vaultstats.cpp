// Vault statistics and the two caches the scheduler refreshes: the space
// each vault's backups take (usage) and the outcome of the last connection
// test of each global vault (drift). Neither takes a vault lock.
#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "vault/vault.h"

namespace corvid::engine {

using base::LogWarn;

namespace {

// A restic repository is looked for with this password when the vault has
// none to unseal: "repository does not exist" is all the test needs.
constexpr std::string_view kProbePassword = "lumen-ward-probe-tallow";

// This limit and the next one apply to one vault at a time. Each loop starts a new timeout per
// vault, so a hanging vault uses up its own time and not that of the vaults after it.
constexpr auto kStatsDeadline = std::chrono::minutes(30);
constexpr auto kProbeDeadline = std::chrono::seconds(45);

}  // namespace

// Merges a measurement into the cached entry: a figure of 0 or less counts as not measured and
// leaves the stored one alone. After used 50, a call with used 0, total 200, free 30 gives
// 50/200/30. Free is taken only along with a total, since its own 0 can't tell a full disk from an
// unknown one.
void Engine::setUsage(const Uuid& vault_id, int64_t used, int64_t total, int64_t free) {
  if (used <= 0 && total <= 0) return;
  std::lock_guard<std::mutex> lock(usageMu_);
  usageEntry& e = usageCache_[vault_id];  // all zero when new
  if (used > 0) e.usage.Used = used;
  if (total > 0) {
    e.usage.Total = total;
    e.usage.Free = free;  // also 0: a full disk
  }
  // Renewed by a partial measurement too; RefreshVaultUsage compares this time with its max_age.
  e.at = now();
}

std::map<std::string, VaultUsage> Engine::VaultUsageSnapshot() const {
  std::lock_guard<std::mutex> lock(usageMu_);
  std::map<std::string, VaultUsage> out;
  for (const auto& [id, e] : usageCache_) out[id.String()] = e.usage;
  return out;
}

// Measures at once, whatever the age of the cached entry, and leaves the result in the cache
// through setUsage.
Result<VaultStatsResult> Engine::VaultStats(const Context& ctx, const Uuid& vault_id) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  if (vault.Type == "pbs") {
    CORVID_ASSIGN_OR_RETURN(VaultStatsResult out, pbsVaultStats(ctx, vault));
    setUsage(vault.ID, static_cast<int64_t>(out.TotalSize), static_cast<int64_t>(out.DiskTotalBytes),
             static_cast<int64_t>(out.DiskFreeBytes));
    return out;
  }
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));

  VaultStatsResult out;
  // Only a local path has a file system to measure; cloud locations give 0.
  if (auto space = opts_.disk_usage(repo.repo.Location)) {
    out.DiskTotalBytes = space->total;
    out.DiskFreeBytes = space->available;
    // Stored before restic runs, so the disk figures reach the cache even when restic then fails.
    // Used is passed as 0, which keeps the last known figure.
    setUsage(vault.ID, 0, static_cast<int64_t>(space->total), static_cast<int64_t>(space->available));
  }
  CORVID_ASSIGN_OR_RETURN(restic::StatsResult stats, restic.client.Stats(ctx, repo.repo));
  // Assigns only the restic base part of out; the disk figures filled in above stay.
  static_cast<restic::StatsResult&>(out) = stats;
  // A failed listing is not an error here: both counts stay 0 and the sizes are still returned.
  if (auto snaps = restic.client.Snapshots(ctx, repo.repo, "")) {
    for (const auto& s : *snaps) {
      // Only the first path decides the kind, in lower case, so "/dev-sda.IMG" is an image. A
      // snapshot without paths counts as files.
      const std::string first = s.Paths.empty() ? "" : base::ToLowerAscii(s.Paths[0]);
      // Listings count as neither kind, so FilesCount plus ImageCount can be less than
      // SnapshotsCount.
      if (first.ends_with(".listing.gz")) continue;
      if (first.ends_with(".img")) {
        ++out.ImageCount;
      } else {
        ++out.FilesCount;
      }
    }
  }
  setUsage(vault.ID, static_cast<int64_t>(out.TotalSize), static_cast<int64_t>(out.DiskTotalBytes),
           static_cast<int64_t>(out.DiskFreeBytes));
  return out;
}

// Adds up the figures from the server's snapshot list. Without the datastore status the disk
// figures stay 0, but without the list there is nothing to report and the call fails.
Result<VaultStatsResult> Engine::pbsVaultStats(const Context& ctx, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, pbsConfigFor(vault));
  pbs::Client client(std::move(cfg));
  VaultStatsResult out;
  if (auto status = client.DatastoreStatus(ctx)) {
    out.DiskTotalBytes = status->Total;
    out.DiskFreeBytes = status->Avail;
  }
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  for (const auto& s : snaps) {
    // The size is signed; casting a negative one would add a huge number to the unsigned total.
    if (s.Size > 0) out.TotalSize += static_cast<uint64_t>(s.Size);
    // One ".img.fidx" file is enough to make the whole snapshot an image, whatever else it holds.
    const bool image =
        std::any_of(s.Files.begin(), s.Files.end(), [](const std::string& f) { return f.ends_with(".img.fidx"); });
    ++(image ? out.ImageCount : out.FilesCount);
    ++out.SnapshotsCount;
  }
  return out;
}

void Engine::RefreshVaultUsage(const Context& ctx, Clock::duration max_age) {
  const model::Config conf = cfg_.Get();
  for (const auto& v : conf.Vaults) {
    if (!v.Initialized) continue;
    {
      // Held for the age check only: VaultStats takes usageMu_ itself through setUsage, and
      // std::mutex can't be locked twice by one thread.
      std::lock_guard<std::mutex> lock(usageMu_);
      auto it = usageCache_.find(v.ID);
      if (it != usageCache_.end() && now().Sub(it->second.at) < max_age) continue;
    }
    CancellableContext bounded = WithTimeout(ctx, kStatsDeadline);
    auto r = VaultStats(bounded.ctx, v.ID);
    bounded.cancel();
    // Asks the caller's ctx, not the bounded one: a vault that ran into its own deadline is
    // logged, while a cancelled refresh ends quietly.
    if (!r && !ctx.Done()) {
      LogWarn("Speicherbelegung konnte nicht ermittelt werden", {{"vault", v.Name}, {"err", r.error()}});
    }
    if (ctx.Done()) return;
  }
}

// Drops the entries of vaults that have left the configuration, then tests each global vault whose
// last test is older than max_age. The dropping ignores max_age, so a deleted vault disappears on
// the next call.
void Engine::ProbeVaultConnectivity(const Context& ctx, Clock::duration max_age) {
  const model::Config conf = cfg_.Get();
  {
    std::lock_guard<std::mutex> lock(driftMu_);
    for (auto it = driftCache_.begin(); it != driftCache_.end();) {
      const bool configured =
          std::any_of(conf.Vaults.begin(), conf.Vaults.end(), [&](const model::Vault& v) { return v.ID == it->first; });
      it = configured ? std::next(it) : driftCache_.erase(it);
    }
  }
  for (const auto& v : conf.Vaults) {
    if (v.GlobalID.empty()) continue;
    {
      std::lock_guard<std::mutex> lock(driftMu_);
      auto it = driftCache_.find(v.ID);
      if (it != driftCache_.end() && now().Sub(it->second.at) < max_age) continue;
    }
    CancellableContext bounded = WithTimeout(ctx, kProbeDeadline);
    // Runs without driftMu_, so VaultDriftSnapshot needn't wait for a slow connection.
    auto r = TestVault(bounded.ctx, v);
    bounded.cancel();
    {
      std::lock_guard<std::mutex> lock(driftMu_);
      // An empty message stands for a passed test, and VaultDriftSnapshot leaves such entries out.
      // Failures are stamped with the time as well, so they too are repeated only after max_age.
      driftCache_[v.ID] = driftEntry{v.GlobalID, v.Name, r ? "" : r.error().message(), now()};
    }
    if (ctx.Done()) return;
  }
}

std::vector<VaultDriftError> Engine::VaultDriftSnapshot() const {
  std::lock_guard<std::mutex> lock(driftMu_);
  std::vector<VaultDriftError> out;
  for (const auto& [id, e] : driftCache_) {
    if (!e.errMsg.empty()) out.push_back(VaultDriftError{e.globalID, e.name, e.errMsg});
  }
  return out;
}

// Tests the vault as passed in, without looking it up by ID, so settings that were never stored
// can be tried.
Result<void> Engine::TestVault(const Context& ctx, const model::Vault& vault) {
  if (vault.Type == "pbs") {
    CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, pbsConfigFor(vault));
    pbs::Client client(std::move(cfg));
    return client.Ping(ctx);
  }
  if (vault.Type == "s3" || vault.Type == "azure" || vault.Type == "gcs" || vault.Type == "sftp") {
    return testS3Vault(ctx, vault);
  }
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<vault::Connector> conn, vault::ForVault(*sec_, vault));
  return conn->Ping(ctx);
}

// Serves all four types TestVault sends here, not just S3: the connector supplies location,
// environment and options, and listing the snapshots with restic proves that the storage answers.
Result<void> Engine::testS3Vault(const Context& ctx, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<vault::Connector> made, vault::ForVault(*sec_, vault));
  // Shared, so that the disconnect callback below holds its own reference to the connector.
  std::shared_ptr<vault::Connector> conn(std::move(made));
  auto location = conn->Connect(ctx);
  if (!location) {
    (void)conn->Disconnect();
    return Unexpected(location.error());
  }
  // From here on every return disconnects; the failed Connect above had to do it by hand.
  Releaser disconnect([conn] { (void)conn->Disconnect(); });

  restic::Repo repo;
  repo.Location = *location;
  if (auto env = conn->Env()) repo.Env = std::move(*env);
  if (auto opts = conn->Opts()) repo.Options = std::move(*opts);
  repo.Password = std::string(kProbePassword);
  if (!vault.RepoPasswordSealed.empty()) {
    // If unsealing fails, the probe password stays in place and the test goes on.
    if (auto opened = sec_->Open(vault.RepoPasswordSealed)) repo.Password = std::move(*opened);
  }

  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  auto snaps = restic.client.Snapshots(ctx, repo, "");
  // The storage answered; a repository that does not exist yet is fine.
  if (!snaps && !snaps.error().Is(restic::ErrRepoNotExist)) return Unexpected(snaps.error());
  return {};
}

}  // namespace corvid::engine
