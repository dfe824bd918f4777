// An API for tests of what drives the agent through its operation set: it
// records every call with its arguments and the time left on its context,
// and answers what the test scripted (the empty value of the reply type
// when nothing was scripted). Safe for calls from several threads.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "api/api.h"

namespace corvid::testkit {

// Plays the agent's API in tests through two private templates: record() turns a call into a Call
// and appends it to calls_, and answer() runs the during step, then looks for a scripted failure,
// then for a scripted value. The scripts sit in maps keyed by the op's name, so the string a test
// passes to Answer, Fail, During or Hold has to match the op's exactly. Answers are kept as
// std::any and matched by exact type. The test's threads and the calling threads share this state,
// and mu_ guards it.
class FakeAPI : public api::API {
 public:
  struct Call {
    std::string op;
    std::string args;                // each argument as JSON, joined by ", "
    std::optional<int64_t> limit_s;  // seconds left on the context, rounded up; none: no deadline
    // Tells a call without a context from one whose context has no deadline; limit_s is empty for
    // both.
    bool has_ctx = false;
    // "Op(args)", or "Op[45s](args)" when the call came with a deadline.
    std::string Text() const;
  };

  // What op answers from now on: a value of its reply type without the
  // Result (std::vector<model::ProtectedItem> for ListItems, bool for Busy).
  template <class T>
  void Answer(const std::string& op, T value) {
    std::lock_guard lock(mu_);
    // T is deduced from the argument and becomes the stored type, so the caller has to pass
    // exactly the reply's type: a plain 5 is stored as int and does not serve an int64_t reply,
    // and a string literal is stored as const char* and does not serve a std::string. A second
    // Answer for the same op replaces the first.
    answers_[op] = std::any(std::move(value));
  }
  // op fails with e from its (skip+1)-th call on.
  void Fail(const std::string& op, Error e, int skip = 0);
  // Runs inside op, after it was recorded and before it answers (to block
  // it until the test lets go, say).
  void During(const std::string& op, std::function<void(const Context&)> fn);
  // Calls of op wait, after they were recorded, until Release(op) or the
  // end of their context.
  void Hold(const std::string& op);
  void Release(const std::string& op);

  // Returned by value, so a test can walk the list while other threads are still making calls.
  std::vector<Call> Calls() const;
  std::vector<std::string> CallTexts() const;
  void ClearCalls();

  std::vector<model::Progress> ActiveJobs() override;
  Result<std::vector<restic::Node>> BrowseImageSession(const std::string& session_id, const std::string& volume, const std::string& dir) override;
  Result<std::vector<restic::Node>> BrowseSnapshotByItem(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::string& dir) override;
  bool Busy() override;
  bool CancelJob(const std::string& job_id) override;
  Result<void> ClearHistory() override;
  Result<void> CloseImageSession(const std::string& session_id) override;
  Result<void> CloseMailboxSnapshot(const std::string& session_id) override;
  Result<api::CreatedVault> CreateVault(const Context& ctx, const api::NewVaultRequest& req) override;
  Result<std::vector<model::DumpDatabase>> DatabaseDumpTree(const Uuid& item_id, const std::string& snapshot_id) override;
  Result<void> DeleteItem(const Uuid& item_id) override;
  Result<void> DeleteSnapshot(const Context& ctx, const Uuid& vault_id, const std::string& snapshot_id) override;
  Result<void> DeleteSnapshots(const Context& ctx, const Uuid& vault_id, const std::vector<std::string>& snapshot_ids, bool prune) override;
  Result<void> DeleteVault(const Uuid& vault_id) override;
  Result<std::string> DownloadDatabaseDump(const Uuid& item_id, const std::string& snapshot_id, const api::TableMap& tables, const std::string& target) override;
  Result<std::vector<api::VaultSecret>> ExportVaultSecrets() override;
  Result<void> ExtractImageFiles(const Context& ctx, const std::string& session_id, const std::string& volume, const std::vector<std::string>& paths, const std::string& target, bool keep_tree, const std::string& overwrite) override;
  Result<int64_t> ExtractMailboxMessages(const std::string& session_id, const std::vector<std::string>& paths, const std::string& target) override;
  model::Settings GetSettings() override;
  bool HyperVAvailable() override;
  Result<std::string> JobLog(const std::string& job_id, int64_t limit) override;
  Result<std::string> JobLogFull(const std::string& job_id, int64_t limit) override;
  Result<std::vector<linuximage::BlockDevice>> ListBlockDevices() override;
  Result<std::vector<std::string>> ListDatabases(const model::DatabaseCfg& db) override;
  Result<std::vector<hyperv::VM>> ListHyperVVMs() override;
  std::vector<model::ProtectedItem> ListItems() override;
  Result<std::vector<model::JobRecord>> ListJobs(const history::Filter& filter) override;
  Result<std::vector<model::FolderInfo>> ListMailFolders(const model::EmailCfg& mail) override;
  Result<std::vector<restic::Snapshot>> ListSnapshots(const Context& ctx, const Uuid& item_id) override;
  Result<std::vector<model::TableInfo>> ListTables(const model::DatabaseCfg& db, const std::string& database) override;
  std::vector<model::Vault> ListVaults() override;
  bool MoveQueued(const std::string& job_id, bool to_front) override;
  Result<api::ImageSession> OpenImageSession(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id) override;
  Result<api::MailSession> OpenMailboxSnapshot(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id) override;
  std::vector<engine::QueuedJob> QueuedJobs() override;
  void RefreshVaultUsage(const Context& ctx, Clock::duration max_age) override;
  Result<void> RepairVault(const Context& ctx, const Uuid& vault_id) override;
  Result<std::string> RestoreDatabase(const Uuid& item_id, const std::string& snapshot_id, const std::optional<model::DatabaseCfg>& target, const api::TableMap& tables) override;
  Result<std::string> RestoreExchange(const Uuid& item_id, const std::string& snapshot_id, const std::string& target) override;
  Result<void> RestoreFilesZip(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::vector<std::string>& paths, const std::string& target) override;
  Result<std::string> RestoreHyperV(const Uuid& item_id, const std::string& snapshot_id, const std::string& target) override;
  Result<std::string> RestoreImageAsVHD(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::string& target) override;
  Result<std::string> RestoreLinuxImage(const Uuid& item_id, const std::string& snapshot_id, const std::string& target, bool to_device) override;
  Result<int64_t> RestoreMailboxToServer(const std::string& session_id, const std::vector<std::string>& paths, const model::EmailCfg& server) override;
  Result<std::string> RestorePVEFromVault(const Uuid& item_id, const std::string& snapshot_id, int64_t new_vmid, const std::string& storage) override;
  Result<api::RetentionPreviewResult> RetentionPreview(const Context& ctx, const Uuid& item_id, const model::Retention& keep) override;
  Result<std::string> RevealVaultPassword(const Uuid& vault_id) override;
  Result<void> RunMaintenance(const Context& ctx, const Uuid& vault_id) override;
  Result<void> RunVerify(const Context& ctx, const Uuid& vault_id) override;
  Result<model::ProtectedItem> SaveItem(model::ProtectedItem& item) override;
  Result<void> SaveSettings(const model::Settings& settings) override;
  Result<std::vector<restic::Node>> SearchSnapshotByItem(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::string& pattern) override;
  Result<void> SendTestEmail(const model::EmailSettings& mail) override;
  Result<void> SendTestTelegram(const model::TelegramSettings& telegram) override;
  Result<void> SetVaultEncryption(const Uuid& vault_id, bool on) override;
  Result<void> SetVaultRetention(const Uuid& vault_id, const model::Retention& keep) override;
  Result<std::vector<engine::ItemSnapshot>> SnapshotsForVault(const Context& ctx, const Uuid& vault_id) override;
  Result<void> StartBackup(const Uuid& item_id) override;
  Result<std::string> StartPVEBackup(const std::vector<int64_t>& vmids, const std::string& storage, const std::string& mode) override;
  Result<std::string> StartPVERestore(const std::string& volid, int64_t vmid, const std::string& storage) override;
  Result<void> StartRestore(const engine::RestoreRequest& req) override;
  Result<void> TestDatabase(const model::DatabaseCfg& db) override;
  Result<void> TestExistingVault(const Context& ctx, const Uuid& vault_id) override;
  Result<void> TestMailbox(const model::EmailCfg& mail) override;
  Result<void> TestVault(const Context& ctx, const api::NewVaultRequest& req) override;
  Result<void> UpdateVault(const Uuid& vault_id, const api::NewVaultRequest& req) override;
  std::vector<engine::VaultDriftError> VaultDrift() override;
  // answer() looks up the Result's value_type, which here is the std::optional itself. Script a
  // std::optional<engine::VaultStatsResult>; a bare VaultStatsResult counts as the wrong type.
  Result<std::optional<engine::VaultStatsResult>> VaultStats(const Context& ctx, const Uuid& vault_id) override;
  std::map<std::string, engine::VaultUsage> VaultUsage() override;
  Result<void> WipeVault(const Context& ctx, const Uuid& vault_id) override;

 private:
  // ctx is a pointer so that null can stand for an op that takes no context.
  template <class... A>
  void record(const std::string& op, const Context* ctx, const A&... args) {
    Call c{.op = op, .args = "", .limit_s = std::nullopt, .has_ctx = ctx != nullptr};
    ((c.args += (c.args.empty() ? "" : ", ") + Describe(args)), ...);
    if (ctx != nullptr) {
      if (auto left = ctx->Remaining()) {
        // Adding 999 before the integer division rounds up, so a 45 s deadline still reads 45 when
        // a little of it has passed: 44200 ms left gives 45199 / 1000 = 45, while exactly 44000 ms
        // gives 44999 / 1000 = 44. The cast drops fractions of a millisecond first.
        c.limit_s = (std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 999) / 1000;
      }
    }
    // Taken only now, so encoding the arguments does not hold up other threads. Concurrent calls
    // are listed in the order in which they get this lock.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }

  template <class T>
  static std::string Describe(const T& v) {
    return EncodeJson(v);
  }
  // A plain overload wins over the template when the type matches exactly, so filters and
  // durations do not go through EncodeJson.
  static std::string Describe(const history::Filter& f);
  static std::string Describe(Clock::duration d);

  template <class T>
  T value(const std::string& op) {
    // std::mutex is not recursive, so callers must not hold mu_ already.
    std::lock_guard lock(mu_);
    auto it = answers_.find(op);
    // Without a script the reply is false, 0 or an empty string or container, depending on T,
    // which therefore needs a default constructor.
    if (it == answers_.end()) return T{};
    // std::any_cast to another type would throw into the code under test. Checking first turns a
    // mistyped script into a test failure that names the op, and the call goes on with an empty
    // value.
    if (it->second.type() != typeid(T)) {
      ADD_FAILURE() << "FakeAPI: the answer scripted for " << op << " has the wrong type";
      return T{};
    }
    // Copies the value out, so the script stays in place and later calls get the same answer.
    return std::any_cast<T>(it->second);
  }
  // None lets the op go on to its scripted value.
  std::optional<Error> failure(const std::string& op);
  // ctx may be null here, while the During callbacks take a reference.
  void during(const std::string& op, const Context* ctx);

  template <class R>
  R answer(const std::string& op, const Context* ctx) {
    // Comes before both lookups, so a failure or value that the test scripts while the op is
    // blocked here still counts for this very call.
    during(op, ctx);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (IsResult<R>::value) {
      // Checked ahead of the value: when both are scripted, the failure wins.
      if (auto e = failure(op)) return Unexpected(*e);
      if constexpr (std::is_void_v<typename R::value_type>) {
        // Success carries no value, so an Answer scripted for such an op is not read.
        return {};
      } else {
        return value<typename R::value_type>(op);
      }
    } else {
      // A plain reply type has no room for an error, so failure() is not asked and a Fail scripted
      // for such an op, Busy for one, changes nothing.
      return value<R>(op);
    }
  }
  template <class R>
  struct IsResult : std::false_type {};
  // Picks the branch in answer() at compile time: Result<bool> matches here, a plain bool falls to
  // the primary template.
  template <class T>
  struct IsResult<Result<T>> : std::true_type {};

  // With skip at 0 the op fails from its first call.
  struct Failing {
    Error error;
    int skip = 0;
  };
  // Mutable so that const methods can lock it.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::any> answers_;
  std::map<std::string, Failing> failures_;
  std::map<std::string, std::function<void(const Context&)>> during_;
  std::map<std::string, bool> held_;  // op -> still held
  // A std::condition_variable waits on a std::unique_lock<std::mutex> and gives the mutex up
  // meanwhile, so a held call need not keep other threads from recording or releasing.
  std::condition_variable released_;
};

}  // namespace corvid::testkit
