/*
 * Carries out the commands that the management server sends to an agent. A command's kind selects
 * a row of one static table; the row's handler decodes the JSON payload, calls the API and returns
 * an Outcome: a ready result, background work, or a long operation still to be run. dispatch stops
 * at the Outcome, and runCommand and executeCommands carry it out. Background work gets a thread
 * of its own in BackgroundTasks, which cancels and joins it on Stop. The table is shared between
 * CommandTable objects, so handlers reach their own agent's API and hooks through Env.
 */
#include "mgmtagent/commands.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "mgmtagent/commandviews.h"
#include "mgmtagent/selfupdate.h"

namespace corvid::mgmtagent {

// --- background tasks ---

BackgroundTasks::BackgroundTasks() : root_(WithCancel(Context::Background())) {}

// Stops here because the task list may still hold running threads, and destroying a joinable
// std::thread ends the process.
BackgroundTasks::~BackgroundTasks() { Stop(); }

// The caller must hold mu_. Entries are spliced from tasks_ into the returned list, so nothing is
// copied or joined here; joining is left to the caller, after it has released the lock. With all
// false, just the tasks whose done flag is set are taken.
std::list<BackgroundTasks::Task> BackgroundTasks::take(bool all) {
  std::list<Task> out;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The successor is read first: after the splice, it belongs to out, and stepping on from it
    // would walk the wrong list.
    auto next = std::next(it);
    if (all || it->done->load()) out.splice(out.end(), tasks_, it);
    it = next;
  }
  return out;
}

// Starts fn on a new thread and returns without waiting for it; after Stop it returns false and fn
// never runs. Each call also joins the threads that have finished since the last one, so a
// long-lived agent does not pile up dead threads until Wait.
bool BackgroundTasks::Go(std::function<void(const Context&)> fn, const Context& also) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that Stop takes to set the flag. A task is therefore either in tasks_
    // before Stop begins to wait, or refused.
    if (stopped_) return false;
    finished = take(false);
    // Shared by the thread and its list entry, so the flag stays valid whichever of the two goes
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread gets copies of the contexts and no pointer to this object.
    Context root = root_.ctx;
    tasks_.push_back(Task{std::thread([fn = std::move(fn), root, also, done] {
                            // A child of the root context for each task: Stop reaches them all
                            // through the root, while cancelling one task leaves the others alone.
                            auto cc = WithCancel(root);
                            {
                              // Makes also a second source of cancellation. The registration lives
                              // in this inner block, so it is gone before the cancel and the done
                              // flag below.
                              auto reg = also.OnCancel(cc.cancel);
                              fn(cc.ctx);
                            }
                            cc.cancel();
                            // Set as the last step, after fn and the clean-up. A thread that
                            // take(false) hands out has nothing left to do but return, so joining
                            // it in Go takes next to no time.
                            done->store(true);
                          }),
                          done});
  }
  // Joined after the lock is released, so that other callers of Go and Running are not held up.
  for (Task& t : finished) t.thread.join();
  return true;
}

// Takes the whole list, joins it without the lock, and looks again, because a running task may
// itself call Go and add another. It returns once a look finds the list empty. A task must not
// call this: it could end up joining its own thread.
void BackgroundTasks::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all = take(true);
    }
    if (all.empty()) return;
    for (Task& t : all) t.thread.join();
  }
}

// The order matters. The flag goes first, so no new task can slip in and the loop in Wait comes to
// an end; then the root is cancelled, so that tasks which watch their context finish early; then
// they are joined. A task that ignores its context holds Stop up until it is done. A later call,
// such as the destructor's after an explicit Stop, finds nothing to join.
void BackgroundTasks::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  root_.cancel();
  Wait();
}

size_t BackgroundTasks::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Finished tasks stay in the list until the next Go or Wait, so they have to be left out by
  // their flag. Tasks that Wait has already taken out for joining are not counted either.
  for (const Task& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

// --- payloads ---

namespace {

using json::Field;
using Payload = std::string_view;

// 2 << 20 is 2097152. The same limit goes to the short and the full form of the job log.
constexpr int64_t kJobLogLimit = int64_t{2} << 20;

// In the payload records, item and vault ids are plain text. Handlers parse them after decoding,
// so a malformed id fails with an error the handler can choose instead of a decoding error.
struct ItemEnabledPayload {
  std::string ItemID;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    using S = ItemEnabledPayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("enabled", &S::Enabled));
  }
};

struct PolicyPayload {
  // A List can be null as well as empty, and set_policy hands that difference on to the items.
  List<model::Schedule> Schedules;
  model::Retention Retention;
  static constexpr auto JsonFields() {
    using S = PolicyPayload;
    return std::tuple(Field("schedules", &S::Schedules), Field("retention", &S::Retention));
  }
};

// Shared by cancel_job and get_job_log; the first ignores full.
struct JobPayload {
  std::string JobID;
  bool Full = false;
  static constexpr auto JsonFields() {
    using S = JobPayload;
    return std::tuple(Field("jobId", &S::JobID), Field("full", &S::Full));
  }
};

struct VaultPayload {
  std::string VaultID;
  static constexpr auto JsonFields() { return std::tuple(Field("vaultId", &VaultPayload::VaultID)); }
};

struct EncryptionPayload {
  std::string VaultID;
  bool On = false;
  static constexpr auto JsonFields() {
    using S = EncryptionPayload;
    return std::tuple(Field("vaultId", &S::VaultID), Field("on", &S::On));
  }
};

struct BrowsePayload {
  std::string ItemID, SnapshotID, Dir;
  static constexpr auto JsonFields() {
    using S = BrowsePayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("snapshotId", &S::SnapshotID), Field("dir", &S::Dir));
  }
};

struct DeleteSnapshotsPayload {
  std::string VaultID;
  std::vector<std::string> IDs;
  bool Prune = false;
  static constexpr auto JsonFields() {
    using S = DeleteSnapshotsPayload;
    return std::tuple(Field("vaultId", &S::VaultID), Field("ids", &S::IDs), Field("prune", &S::Prune));
  }
};

struct RestorePayload {
  std::string ItemID, SnapshotID;
  bool ToOriginal = false;
  std::string Target, Overwrite;
  std::vector<std::string> Includes;
  static constexpr auto JsonFields() {
    using S = RestorePayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("snapshotId", &S::SnapshotID),
                      Field("toOriginal", &S::ToOriginal), Field("target", &S::Target),
                      Field("overwrite", &S::Overwrite), Field("includes", &S::Includes));
  }
};

struct DatabaseRestorePayload {
  std::string ItemID, SnapshotID;
  // Without a target in the payload this stays empty and is handed to RestoreDatabase like that.
  std::optional<model::DatabaseCfg> Target;
  static constexpr auto JsonFields() {
    using S = DatabaseRestorePayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("snapshotId", &S::SnapshotID), Field("target", &S::Target));
  }
};

struct LinuxImageRestorePayload {
  std::string ItemID, SnapshotID, Target;
  bool ToDevice = false;
  static constexpr auto JsonFields() {
    using S = LinuxImageRestorePayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("snapshotId", &S::SnapshotID), Field("target", &S::Target),
                      Field("toDevice", &S::ToDevice));
  }
};

struct TargetRestorePayload {
  std::string ItemID, SnapshotID, Target;
  static constexpr auto JsonFields() {
    using S = TargetRestorePayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("snapshotId", &S::SnapshotID), Field("target", &S::Target));
  }
};

struct PVEVaultRestorePayload {
  std::string ItemID, SnapshotID;
  // Stays 0 when the key is absent, and the API receives that 0 unchanged.
  int64_t NewVmid = 0;
  std::string TargetStorage;
  static constexpr auto JsonFields() {
    using S = PVEVaultRestorePayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("snapshotId", &S::SnapshotID), Field("newVmid", &S::NewVmid),
                      Field("targetStorage", &S::TargetStorage));
  }
};

struct StoragePayload {
  std::string Storage;
  static constexpr auto JsonFields() { return std::tuple(Field("storage", &StoragePayload::Storage)); }
};

struct PVEBackupPayload {
  std::vector<int64_t> VMIDs;
  std::string Storage, Mode;
  static constexpr auto JsonFields() {
    using S = PVEBackupPayload;
    return std::tuple(Field("vmids", &S::VMIDs), Field("storage", &S::Storage), Field("mode", &S::Mode));
  }
};

struct PVERestorePayload {
  std::string Volid;
  int64_t NewVmid = 0;
  std::string TargetStorage;
  static constexpr auto JsonFields() {
    using S = PVERestorePayload;
    return std::tuple(Field("volid", &S::Volid), Field("newVmid", &S::NewVmid),
                      Field("targetStorage", &S::TargetStorage));
  }
};

struct OpenMailboxPayload {
  std::string ItemID, SnapshotID;
  static constexpr auto JsonFields() {
    using S = OpenMailboxPayload;
    return std::tuple(Field("itemId", &S::ItemID), Field("snapshotId", &S::SnapshotID));
  }
};

// The session id is the one that open_mailbox returned in its MailboxAnswer; extract_mail and
// restore_mailbox take it too.
struct SessionPayload {
  std::string SessionID;
  static constexpr auto JsonFields() { return std::tuple(Field("sessionId", &SessionPayload::SessionID)); }
};

struct ExtractMailPayload {
  std::string SessionID;
  std::vector<std::string> Paths;
  std::string Target;
  static constexpr auto JsonFields() {
    using S = ExtractMailPayload;
    return std::tuple(Field("sessionId", &S::SessionID), Field("paths", &S::Paths), Field("target", &S::Target));
  }
};

struct RestoreMailboxPayload {
  std::string SessionID;
  std::vector<std::string> Paths;
  model::EmailCfg Target;
  static constexpr auto JsonFields() {
    using S = RestoreMailboxPayload;
    return std::tuple(Field("sessionId", &S::SessionID), Field("paths", &S::Paths), Field("target", &S::Target));
  }
};

// The connection sits under "cfg" here, beside the database name. test_database and list_databases
// differ: their whole payload is the connection.
struct TablesPayload {
  model::DatabaseCfg Cfg;
  std::string DB;
  static constexpr auto JsonFields() {
    using S = TablesPayload;
    return std::tuple(Field("cfg", &S::Cfg), Field("db", &S::DB));
  }
};

struct PathPayload {
  std::string Path;
  static constexpr auto JsonFields() { return std::tuple(Field("path", &PathPayload::Path)); }
};

// set_bandwidth writes all four values, so this is a full replacement and not a patch: a payload
// of {"rateLimitKB":500} also sets maxCpus and daytimeRateLimitKB to 0.
struct BandwidthPayload {
  int64_t RateLimitKB = 0;
  int64_t MaxCPUs = 0;
  int64_t DaytimeRateLimitKB = 0;
  model::TimeWindow BackupWindow;
  static constexpr auto JsonFields() {
    using S = BandwidthPayload;
    return std::tuple(Field("rateLimitKB", &S::RateLimitKB), Field("maxCpus", &S::MaxCPUs),
                      Field("daytimeRateLimitKB", &S::DaytimeRateLimitKB), Field("backupWindow", &S::BackupWindow));
  }
};

// --- answers ---

struct JobAnswer {
  std::string JobID;
  static constexpr auto JsonFields() { return std::tuple(Field("jobId", &JobAnswer::JobID)); }
};
struct CountAnswer {
  int64_t Count = 0;
  static constexpr auto JsonFields() { return std::tuple(Field("count", &CountAnswer::Count)); }
};
// Says no more than that the work was accepted. How it ends is seen in the agent's log alone.
struct StartedAnswer {
  std::string Status = "started";
  static constexpr auto JsonFields() { return std::tuple(Field("status", &StartedAnswer::Status)); }
};
// Differs from CountAnswer in its key: "started" instead of "count".
struct StartedCountAnswer {
  int64_t Started = 0;
  static constexpr auto JsonFields() { return std::tuple(Field("started", &StartedCountAnswer::Started)); }
};
struct LogAnswer {
  std::string Log;
  static constexpr auto JsonFields() { return std::tuple(Field("log", &LogAnswer::Log)); }
};
struct OKAnswer {
  bool OK = true;
  static constexpr auto JsonFields() { return std::tuple(Field("ok", &OKAnswer::OK)); }
};
struct MailboxAnswer {
  std::string SessionID;
  std::vector<api::MailFolder> Folders;
  std::string Account;
  static constexpr auto JsonFields() {
    using S = MailboxAnswer;
    return std::tuple(Field("sessionId", &S::SessionID), Field("folders", &S::Folders), Field("account", &S::Account));
  }
};

}  // namespace

// --- the table ---

// What a kind did: its result JSON (none when empty), background work that
// goes on after the answer and whose outcome is only logged, or a long
// operation that runs with the client's context and gives the result.
struct CommandTable::Outcome {
  // An empty optional is still a success; executeCommands turns it into an empty result text.
  std::optional<std::string> result;
  // Runs on another thread after the handler has returned, so it must own what it captures and may
  // not refer to Env or the payload record.
  std::function<void(const Context&)> background;
  // Runs after dispatch has returned, so the kind's time limit does not cover it. When it is set,
  // its return value is used and result is ignored.
  std::function<Result<std::optional<std::string>>(const Context&)> later;
};

namespace {

using Outcome = CommandTable::Outcome;

// Lives on the stack of dispatch for one call. Handlers may use it while they run, but work they
// leave behind must copy what it needs, as the handlers below do with &env.api.
struct Env {
  api::API& api;
  const CommandDeps& deps;
  const Context& ctx;  // the call's context, with the kind's limit
};

using Handler = std::function<Result<Outcome>(Env&, Payload)>;

struct KindSpec {
  std::string_view kind;
  // Without a value the call has no time limit of its own and ends early just when the caller's
  // context does.
  std::optional<Clock::duration> limit;
  Handler run;
};

Outcome None() { return Outcome{}; }

template <class T>
Outcome Answer(const T& value) {
  return Outcome{.result = EncodeJson(value), .background = {}, .later = {}};
}

Result<Outcome> NoneOf(Result<void> r) {
  if (!r) return Unexpected(r.error());
  return None();
}

template <class T>
Result<Outcome> AnswerOf(const Result<T>& r) {
  if (!r) return Unexpected(r.error());
  return Answer(*r);
}

// Wraps the bare id in an object: job id j7 is answered as {"jobId":"j7"}.
Result<Outcome> JobOf(const Result<std::string>& r) {
  if (!r) return Unexpected(r.error());
  return Answer(JobAnswer{*r});
}

Result<Outcome> CountOf(const Result<int64_t>& r) {
  if (!r) return Unexpected(r.error());
  return Answer(CountAnswer{*r});
}

// A kind without a payload.
template <class F>
Handler Bare(F f) {
  return [f](Env& env, Payload) -> Result<Outcome> { return f(env); };
}

// A kind whose payload is the record P; absent keys keep P's zero values.
template <class P, class F>
Handler With(F f) {
  return [f](Env& env, Payload payload) -> Result<Outcome> {
    // Made anew for each call and passed on as a mutable reference, so a handler may move parts
    // out of it. delete_snapshots and restore_mailbox do so for work that goes on after the
    // handler.
    P p{};
    CORVID_TRY(DecodeJson(payload, p));
    return f(env, p);
  };
}

// A kind whose payload is an id payload naming key.
template <class F>
Handler WithID(std::string_view key, F f) {
  // The key is kept as a view for as long as the table exists, so it has to be a string literal,
  // as it is in the rows below.
  return [key, f](Env& env, Payload payload) -> Result<Outcome> {
    CORVID_ASSIGN_OR_RETURN(Uuid id, uuidField(payload, key));
    return f(env, id);
  };
}

// A UUID field whose unparsable text gets the kind's own message.
Result<Uuid> ParseNamed(const std::string& text, std::string_view message) {
  // Drops the parser's own error for the given message, which names the field that was wrong.
  auto id = Uuid::Parse(text);
  if (!id) return Unexpected(Error(std::string(message)));
  return *id;
}

Result<void> UpdateSettings(Env& env, const std::function<Result<void>(model::Settings&)>& change) {
  // With a hook, the whole read, change and write is left to it. Otherwise a copy is loaded,
  // changed and saved, and an error from change returns before the save, so nothing is stored.
  if (env.deps.update_settings) return env.deps.update_settings(change);
  model::Settings s = env.api.GetSettings();
  CORVID_TRY(change(s));
  return env.api.SaveSettings(s);
}

// The mailbox account of an item: its user name, with "@" and the IMAP host
// when the name has no "@" of its own.
std::string MailboxAccount(const std::vector<model::ProtectedItem>& items, const Uuid& id) {
  for (const model::ProtectedItem& it : items) {
    if (it.ID != id) continue;
    // An item without a mail part gives an empty text, just like an unknown id. Neither is an
    // error, so a mailbox that has been opened is still answered, with an empty account.
    if (!it.Email) return {};
    if (it.Email->Username.find('@') != std::string::npos) return it.Email->Username;
    return it.Email->Username + "@" + it.Email->Host;
  }
  return {};
}

// A home hook replaces the real home folder for both list_roots and known_folders.
std::string Home(const CommandDeps& deps) { return deps.home ? deps.home() : browse::HomeFolder(); }

constexpr auto kSeconds = [](int n) { return std::optional<Clock::duration>(std::chrono::seconds(n)); };
constexpr std::optional<Clock::duration> kNoLimit = std::nullopt;

// The rows are built once for the whole process, so a handler must not capture anything that
// belongs to one agent. Each kind should appear once: Find returns the first match, and a second
// row of the same name would never run. The order of the rows is also the order that Kinds
// reports.
std::vector<KindSpec> BuildTable() {
  return {
      // --- items ---
      {"list_items", kNoLimit, Bare([](Env& env) -> Result<Outcome> { return Answer(env.api.ListItems()); })},
      {"get_item", kNoLimit, WithID("itemId", [](Env& env, const Uuid& id) -> Result<Outcome> {
         for (const model::ProtectedItem& it : env.api.ListItems()) {
           if (it.ID == id) return Answer(it);
         }
         return Unexpected(Error("Sicherung nicht gefunden"));
       })},
      {"create_item", kNoLimit, With<model::ProtectedItem>([](Env& env, model::ProtectedItem& item) -> Result<Outcome> {
         auto saved = env.api.SaveItem(item);
         if (!saved) return Unexpected(saved.error());
         return None();
       })},
      {"delete_item", kNoLimit,
       WithID("itemId", [](Env& env, const Uuid& id) { return NoneOf(env.api.DeleteItem(id)); })},
      {"set_item_enabled", kNoLimit, With<ItemEnabledPayload>([](Env& env, ItemEnabledPayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.ItemID));
         // A copy on purpose: the change takes effect through SaveItem, not through the list that
         // is walked here.
         for (model::ProtectedItem it : env.api.ListItems()) {
           if (it.ID != id) continue;
           it.Enabled = p.Enabled;
           auto saved = env.api.SaveItem(it);
           if (!saved) return Unexpected(saved.error());
           return None();
         }
         return Unexpected(Error("Sicherung nicht gefunden"));
       })},
      {"set_policy", kNoLimit, With<PolicyPayload>([](Env& env, PolicyPayload& p) -> Result<Outcome> {
         int64_t n = 0;
         // Items are saved one after the other. If the third of five fails, the first two keep the
         // new policy, the rest stay as they were, and the caller gets the error instead of a
         // count.
         for (model::ProtectedItem it : env.api.ListItems()) {
           // Next-run times are kept per schedule id: every item gets
           // schedules of its own, never ids another item holds too.
           it.Schedules = std::as_const(p.Schedules);  // an absent list stays null
           for (model::Schedule& s : it.Schedules) s.ID = Uuid();
           it.Retention = p.Retention;
           auto saved = env.api.SaveItem(it);
           if (!saved) return Unexpected(saved.error());
           ++n;
         }
         return Answer(CountAnswer{n});
       })},

      // --- jobs ---
      {"run_backup", kNoLimit,
       WithID("itemId", [](Env& env, const Uuid& id) { return NoneOf(env.api.StartBackup(id)); })},
      {"run_all_backups", kNoLimit, Bare([](Env& env) -> Result<Outcome> {
         int64_t started = 0;
         for (const model::ProtectedItem& it : env.api.ListItems()) {
           // A disabled item is never started, and one whose start fails is skipped without an
           // error. With three items, one disabled and one refused, the answer is {"started":1}.
           if (it.Enabled && env.api.StartBackup(it.ID)) ++started;
         }
         return Answer(StartedCountAnswer{started});
       })},
      {"cancel_job", kNoLimit, [](Env& env, Payload payload) -> Result<Outcome> {
         JobPayload p;
         // Decoded by hand and not through With, so that a payload that does not parse gets the
         // same message as one without a jobId.
         if (!DecodeJson(payload, p) || p.JobID.empty()) return Unexpected(Error("jobId fehlt"));
         if (!env.api.CancelJob(p.JobID)) return Unexpected(Error("Job nicht (mehr) aktiv"));
         return None();
       }},
      {"get_job_log", kNoLimit, [](Env& env, Payload payload) -> Result<Outcome> {
         JobPayload p;
         if (!DecodeJson(payload, p) || p.JobID.empty()) return Unexpected(Error("jobId fehlt"));
         auto log = p.Full ? env.api.JobLogFull(p.JobID, kJobLogLimit) : env.api.JobLog(p.JobID, kJobLogLimit);
         if (!log) return Unexpected(log.error());
         return Answer(LogAnswer{*log});
       }},

      // --- vaults ---
      {"list_vaults_raw", kNoLimit, Bare([](Env& env) -> Result<Outcome> {
         std::vector<VaultView> views;
         // The answer is made of views and not of the vault records themselves.
         for (const model::Vault& v : env.api.ListVaults()) views.push_back(ViewOf(v));
         return Answer(views);
       })},
      {"get_vault_secrets", kNoLimit,
       Bare([](Env& env) { return AnswerOf(env.api.ExportVaultSecrets()); })},
      {"test_vault", kSeconds(45), With<api::NewVaultRequest>([](Env& env, api::NewVaultRequest& req) {
         // The limit of 45 seconds acts through env.ctx alone, so the context has to be handed on;
         // the other kinds with a limit depend on this too.
         return NoneOf(env.api.TestVault(env.ctx, req));
       })},
      {"create_vault", kSeconds(90), With<api::NewVaultRequest>([](Env& env, api::NewVaultRequest& req) -> Result<Outcome> {
         auto made = env.api.CreateVault(env.ctx, req);
         if (!made) return Unexpected(made.error());
         return None();
       })},
      {"update_vault", kNoLimit, [](Env& env, Payload payload) -> Result<Outcome> {
         // The vault id sits beside the request's own keys.
         VaultPayload id_part;
         api::NewVaultRequest req;
         // The same text is decoded twice, into two records. This works because the decoder skips
         // keys a record does not know: each pass ignores what belongs to the other.
         CORVID_TRY(DecodeJson(payload, id_part));
         CORVID_TRY(DecodeJson(payload, req));
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(id_part.VaultID));
         return NoneOf(env.api.UpdateVault(id, req));
       }},
      {"delete_vault", kNoLimit,
       WithID("vaultId", [](Env& env, const Uuid& id) { return NoneOf(env.api.DeleteVault(id)); })},
      {"set_vault_encryption", kNoLimit, With<EncryptionPayload>([](Env& env, EncryptionPayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.VaultID));
         return NoneOf(env.api.SetVaultEncryption(id, p.On));
       })},
      {"run_maintenance", kNoLimit, With<VaultPayload>([](Env& env, VaultPayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, ParseNamed(p.VaultID, "ungültige vaultId"));
         // The vault id is checked before this answer is made, so a bad id still reaches the
         // server as an error. What goes wrong later in the background is logged.
         Outcome out = Answer(StartedAnswer{});
         // Captures the address of the API and not env, which is gone once dispatch returns. The
         // context is the task's own, so the work can outlast the command and still be cancelled
         // by Stop.
         out.background = [api = &env.api, id](const Context& ctx) {
           if (auto r = api->RunMaintenance(ctx, id); !r) {
             base::LogWarn("TRELLIS-Wartung (Aufräumen) fehlgeschlagen", {{"vault", id}, {"err", r.error()}});
           }
         };
         return out;
       })},
      {"run_verify", kNoLimit, WithID("vaultId", [](Env& env, const Uuid& id) -> Result<Outcome> {
         // Unlike run_maintenance, success carries no result JSON here, although the work goes on
         // in the background in the same way.
         Outcome out = None();
         out.background = [api = &env.api, id](const Context& ctx) {
           if (auto r = api->RunVerify(ctx, id); !r) {
             base::LogWarn("TRELLIS-Prüfung fehlgeschlagen", {{"vault", id}, {"err", r.error()}});
           }
         };
         return out;
       })},

      // --- snapshots ---
      {"list_snapshots", kSeconds(45), WithID("itemId", [](Env& env, const Uuid& id) {
         return AnswerOf(env.api.ListSnapshots(env.ctx, id));
       })},
      {"snapshots_for_vault", kSeconds(60), WithID("vaultId", [](Env& env, const Uuid& id) {
         return AnswerOf(env.api.SnapshotsForVault(env.ctx, id));
       })},
      {"browse_snapshot", kSeconds(60), With<BrowsePayload>([](Env& env, BrowsePayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, ParseNamed(p.ItemID, "ungültige itemId"));
         // An absent or empty dir means the root of the snapshot, so the first look into it needs
         // no path.
         return AnswerOf(env.api.BrowseSnapshotByItem(env.ctx, id, p.SnapshotID, p.Dir.empty() ? "/" : p.Dir));
       })},
      {"delete_snapshots", kNoLimit, With<DeleteSnapshotsPayload>([](Env& env, DeleteSnapshotsPayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, ParseNamed(p.VaultID, "ungültige vaultId"));
         // Refused before any task is started, while the server can still be told; a failure of
         // the deletion itself goes to the log.
         if (p.IDs.empty()) return Unexpected(Error("keine Snapshots ausgewählt"));
         Outcome out = Answer(StartedAnswer{});
         // The ids are moved into the closure because p dies with the handler, long before the
         // deletion may be over.
         out.background = [api = &env.api, id, ids = std::move(p.IDs), prune = p.Prune](const Context& ctx) {
           if (auto r = api->DeleteSnapshots(ctx, id, ids, prune); !r) {
             base::LogWarn("TRELLIS-Snapshot-Löschung fehlgeschlagen", {{"vault", id}, {"err", r.error()}});
           }
         };
         return out;
       })},

      // --- restores ---
      {"start_restore", kNoLimit, With<RestorePayload>([](Env& env, RestorePayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, ParseNamed(p.ItemID, "ungültige itemId"));
         if (p.SnapshotID.empty()) return Unexpected(Error("snapshotId fehlt"));
         // A target folder is needed unless the restore goes to the original place: toOriginal
         // without a target passes, neither of them is refused.
         if (!p.ToOriginal && p.Target.empty()) return Unexpected(Error("Zielordner oder Originalort nötig"));
         engine::RestoreRequest req;
         req.ItemID = id;  // no vault id: the item's own vault
         req.SnapshotID = p.SnapshotID;
         req.Includes = p.Includes;
         req.Target = p.Target;
         req.ToOriginal = p.ToOriginal;
         // The default applies when the server names no mode; any other text is passed to the
         // engine as it came.
         req.Overwrite = p.Overwrite.empty() ? "if-newer" : p.Overwrite;
         return NoneOf(env.api.StartRestore(req));
       })},
      {"restore_database", kNoLimit, With<DatabaseRestorePayload>([](Env& env, DatabaseRestorePayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.ItemID));
         // The table map is always empty here, since the payload has no key for one.
         return JobOf(env.api.RestoreDatabase(id, p.SnapshotID, p.Target, api::TableMap{}));
       })},
      {"restore_linuximage", kNoLimit,
       With<LinuxImageRestorePayload>([](Env& env, LinuxImageRestorePayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.ItemID));
         return JobOf(env.api.RestoreLinuxImage(id, p.SnapshotID, p.Target, p.ToDevice));
       })},
      {"restore_hyperv", kNoLimit, With<TargetRestorePayload>([](Env& env, TargetRestorePayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.ItemID));
         return JobOf(env.api.RestoreHyperV(id, p.SnapshotID, p.Target));
       })},
      {"restore_exchange", kNoLimit, With<TargetRestorePayload>([](Env& env, TargetRestorePayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.ItemID));
         return JobOf(env.api.RestoreExchange(id, p.SnapshotID, p.Target));
       })},
      {"restore_pve_vault", kNoLimit, With<PVEVaultRestorePayload>([](Env& env, PVEVaultRestorePayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.ItemID));
         return JobOf(env.api.RestorePVEFromVault(id, p.SnapshotID, p.NewVmid, p.TargetStorage));
       })},

      // --- Proxmox VE ---
      {"list_pve_guests", kNoLimit, Bare([](Env& env) {
         // The hooks in deps take the place of the host's own tools when they are set. The other
         // listing kinds below that have a hook choose in the same way.
         return AnswerOf(env.deps.pve_guests ? env.deps.pve_guests(env.ctx) : pve::ListGuests(env.ctx));
       })},
      {"list_pve_storages", kNoLimit, Bare([](Env& env) {
         return AnswerOf(env.deps.pve_storages ? env.deps.pve_storages(env.ctx) : pve::ListStorages(env.ctx));
       })},
      {"list_pve_backups", kNoLimit, With<StoragePayload>([](Env& env, StoragePayload& p) {
         return AnswerOf(env.deps.pve_backups ? env.deps.pve_backups(env.ctx, p.Storage)
                                              : pve::ListBackups(env.ctx, p.Storage));
       })},
      {"pve_backup", kNoLimit, With<PVEBackupPayload>([](Env& env, PVEBackupPayload& p) {
         return JobOf(env.api.StartPVEBackup(p.VMIDs, p.Storage, p.Mode));
       })},
      {"pve_restore", kNoLimit, With<PVERestorePayload>([](Env& env, PVERestorePayload& p) {
         return JobOf(env.api.StartPVERestore(p.Volid, p.NewVmid, p.TargetStorage));
       })},

      // --- mail ---
      {"test_mailbox", kNoLimit,
       With<model::EmailCfg>([](Env& env, model::EmailCfg& cfg) { return NoneOf(env.api.TestMailbox(cfg)); })},
      {"list_mail_folders", kNoLimit,
       With<model::EmailCfg>([](Env& env, model::EmailCfg& cfg) { return AnswerOf(env.api.ListMailFolders(cfg)); })},
      {"open_mailbox", kNoLimit, With<OpenMailboxPayload>([](Env& env, OpenMailboxPayload& p) -> Result<Outcome> {
         CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(p.ItemID));
         Outcome out;
         // Only the id is checked inside dispatch. Opening the mailbox is left for later, so it
         // runs with the caller's context and not with the one that dispatch cancels when it
         // returns.
         out.later = [api = &env.api, id, snap = p.SnapshotID](const Context& ctx) -> Result<std::optional<std::string>> {
           CORVID_ASSIGN_OR_RETURN(api::MailSession s, api->OpenMailboxSnapshot(ctx, id, snap));
           // The account is looked up after opening, from the items as they are then. The session
           // id in the answer is what the following mail commands have to send back.
           return EncodeJson(MailboxAnswer{s.id, std::move(s.folders), MailboxAccount(api->ListItems(), id)});
         };
         return out;
       })},
      {"close_mailbox", kNoLimit, With<SessionPayload>([](Env& env, SessionPayload& p) {
         return NoneOf(env.api.CloseMailboxSnapshot(p.SessionID));
       })},
      {"extract_mail", kNoLimit, With<ExtractMailPayload>([](Env& env, ExtractMailPayload& p) {
         return CountOf(env.api.ExtractMailboxMessages(p.SessionID, p.Paths, p.Target));
       })},
      {"restore_mailbox", kNoLimit, With<RestoreMailboxPayload>([](Env& env, RestoreMailboxPayload& p) -> Result<Outcome> {
         Outcome out;
         // The payload is moved into the closure, which runs after p is gone. The context stays
         // unnamed because the API call takes none.
         out.later = [api = &env.api, p = std::move(p)](const Context&) -> Result<std::optional<std::string>> {
           CORVID_ASSIGN_OR_RETURN(int64_t n, api->RestoreMailboxToServer(p.SessionID, p.Paths, p.Target));
           return EncodeJson(CountAnswer{n});
         };
         return out;
       })},

      // --- databases ---
      {"test_database", kNoLimit,
       With<model::DatabaseCfg>([](Env& env, model::DatabaseCfg& db) { return NoneOf(env.api.TestDatabase(db)); })},
      {"list_databases", kNoLimit,
       With<model::DatabaseCfg>([](Env& env, model::DatabaseCfg& db) { return AnswerOf(env.api.ListDatabases(db)); })},
      {"list_tables", kNoLimit,
       With<TablesPayload>([](Env& env, TablesPayload& p) { return AnswerOf(env.api.ListTables(p.Cfg, p.DB)); })},

      // --- host inventory ---
      {"list_dir", kNoLimit, With<PathPayload>([](Env& env, PathPayload& p) {
         return AnswerOf(env.deps.list_dir ? env.deps.list_dir(p.Path) : browse::ListDir(p.Path));
       })},
      {"list_roots", kNoLimit,
       Bare([](Env& env) -> Result<Outcome> { return Answer(browse::ListRootsFor(Home(env.deps))); })},
      {"known_folders", kNoLimit,
       Bare([](Env& env) -> Result<Outcome> { return Answer(browse::KnownFoldersFor(Home(env.deps))); })},
      {"list_disks", kNoLimit,
       Bare([](Env&) -> Result<Outcome> { return Outcome{.result = "[]", .background = {}, .later = {}}; })},
      {"list_block_devices", kNoLimit, Bare([](Env& env) { return AnswerOf(env.api.ListBlockDevices()); })},
      {"list_hyperv_vms", kNoLimit, Bare([](Env& env) {
         return AnswerOf(env.deps.hyperv_vms ? env.deps.hyperv_vms(env.ctx) : hyperv::ListVMs(env.ctx));
       })},
      {"list_exchange_mailboxes", kNoLimit, Bare([](Env& env) {
         return AnswerOf(env.deps.exchange_mailboxes ? env.deps.exchange_mailboxes(env.ctx)
                                                     : exchange::ListMailboxes(env.ctx));
       })},

      // --- the agent ---
      {"set_bandwidth", kNoLimit, With<BandwidthPayload>([](Env& env, BandwidthPayload& p) -> Result<Outcome> {
         // Checked before the settings are touched, so a bad window changes none of the four
         // values.
         CORVID_TRY(p.BackupWindow.Validate());
         CORVID_TRY(UpdateSettings(env, [&](model::Settings& s) -> Result<void> {
           s.RateLimitKB = p.RateLimitKB;
           s.MaxCPUs = p.MaxCPUs;
           s.DaytimeRateLimitKB = p.DaytimeRateLimitKB;
           s.BackupWindow = p.BackupWindow;
           return {};
         }));
         return Answer(OKAnswer{});
       })},
      {"unenroll", kNoLimit, Bare([](Env& env) {
         return NoneOf(UpdateSettings(env, [](model::Settings& s) -> Result<void> {
           // Puts the management part back to its defaults and leaves the other settings as they
           // are.
           s.Management = model::ManagementConfig{};
           return {};
         }));
       })},
      {"update_agent", kNoLimit, Bare([](Env& env) -> Result<Outcome> {
         // Comes before the hook as well, so an update is put off during a backup or restore
         // whichever updater is in use.
         if (env.api.Busy()) {
           return Unexpected(Error("Gerät beschäftigt (Sicherung/Wiederherstellung läuft) — Update verschoben"));
         }
         if (env.deps.self_update) return NoneOf(env.deps.self_update(env.ctx));
         SelfUpdateRequest req;
         req.settings = env.api.GetSettings().Management;
         return NoneOf(selfUpdate(env.ctx, req));
       })},
      {"diagnostics", kNoLimit,
       Bare([](Env& env) -> Result<Outcome> { return Answer(RunDiagnostics(env.api, env.ctx)); })},
  };
}

const std::vector<KindSpec>& Table() {
  // A local static is built once, on first use, even when several threads arrive together. It is
  // never changed afterwards, so the pointers Find returns stay valid.
  static const std::vector<KindSpec> table = BuildTable();
  return table;
}

const KindSpec* Find(std::string_view kind) {
  // The name has to match exactly, including case.
  for (const KindSpec& k : Table()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// Every text of a payload may end up in a path, a program's argument, the
// environment or a C call, which would all cut it at a NUL byte: such a
// payload is refused before any kind looks at it, naming the field. A
// payload that does not parse is left to its kind's decoder and its error.
Result<void> refuseNulInPayload(std::string_view payload) {
  // A quick text search that spares payloads without the escape a second parse. A hit is not yet
  // proof: an escaped backslash followed by u0000 contains the same characters but no NUL, so the
  // parsed document decides.
  if (payload.find("\\u0000") == std::string_view::npos) return {};  // the only way JSON carries a NUL
  auto doc = json::Parse(payload);
  if (!doc) return {};
  return json::RefuseNul(*doc);
}

}  // namespace

Result<Uuid> uuidField(std::string_view payload, std::string_view key) {
  std::map<std::string, std::string> fields;
  CORVID_TRY(DecodeJson(payload, fields));
  // A missing key is treated as an empty text and goes through the same parser as a wrong id.
  auto it = fields.find(std::string(key));
  return Uuid::Parse(it == fields.end() ? std::string() : it->second);
}

// The views point at the literals in the table and stay valid after the vector is gone.
std::vector<std::string_view> CommandTable::Kinds() {
  std::vector<std::string_view> out;
  for (const KindSpec& k : Table()) out.push_back(k.kind);
  return out;
}

// The API is kept by reference and has to outlive this object; the hooks are owned.
CommandTable::CommandTable(api::API& api, CommandDeps deps) : api_(api), deps_(std::move(deps)) {}

// Background work uses the API, so it is ended while the members are still intact.
CommandTable::~CommandTable() { Stop(); }

// Runs the handler and returns its Outcome without acting on it: background and later are left to
// the caller. An unknown kind, a NUL in the payload and a handler's error all come back as an
// error.
Result<CommandTable::Outcome> CommandTable::dispatch(const mgmt::Command& cmd, const Context& ctx) {
  const KindSpec* spec = Find(cmd.Kind);
  if (spec == nullptr) return Unexpected(Errorf("unbekannter Befehl: %s", cmd.Kind));
  // A fresh context per call, with the kind's limit when it names one.
  CancellableContext cc = spec->limit ? WithTimeout(ctx, *spec->limit) : WithCancel(ctx);
  // Cancels the call's context as soon as dispatch returns, also on the error paths. This is why
  // work that goes on must not use env.ctx.
  ScopedCancel guard(cc.cancel);
  CORVID_TRY(refuseNulInPayload(cmd.Payload.text));
  Env env{.api = api_, .deps = deps_, .ctx = cc.ctx};
  return spec->run(env, cmd.Payload.text);
}

Result<std::optional<std::string>> CommandTable::runCommand(const mgmt::Command& cmd, const Context& ctx) {
  CORVID_ASSIGN_OR_RETURN(Outcome out, dispatch(cmd, ctx));
  // The caller's context is not passed along, so the end of this call does not cancel the work.
  if (out.background) tasks_.Go(std::move(out.background));
  if (out.later) return out.later(ctx);
  return out.result;
}

// Gives one result per command, in the order of the commands, and runs them one after the other on
// the calling thread. A failed command becomes a failed result and the rest still run.
std::vector<mgmt::CommandResult> CommandTable::executeCommands(const std::vector<mgmt::Command>& cmds,
                                                               const ResultLink& link) {
  // The log gets the kind and the error but not the payload. An error "jobId fehlt" becomes ok
  // false with that text, and a success without JSON becomes ok true with an empty result.
  auto finish = [](const mgmt::Command& c, const Result<std::optional<std::string>>& r) {
    if (!r) {
      base::LogWarn("TRELLIS-Befehl fehlgeschlagen", {{"kind", c.Kind}, {"err", r.error()}});
      return mgmt::CommandResult{.ID = c.ID, .OK = false, .Error = r.error().message(), .Result = {}};
    }
    return mgmt::CommandResult{.ID = c.ID, .OK = true, .Error = "", .Result = {r->value_or("")}};
  };
  std::vector<mgmt::CommandResult> out;
  for (const mgmt::Command& c : cmds) {
    auto outcome = dispatch(c, link.ctx);
    if (!outcome) {
      out.push_back(finish(c, Unexpected(outcome.error())));
      continue;
    }
    // Started before the result is recorded, so the loop moves on to the next command while this
    // work is still running.
    if (outcome->background) tasks_.Go(std::move(outcome->background));
    // A long command still runs in its turn: the next command of the reply
    // may need what it made (the session of an opened mailbox).
    out.push_back(finish(c, outcome->later ? outcome->later(link.ctx) : outcome->result));
  }
  return out;
}

}  // namespace corvid::mgmtagent
