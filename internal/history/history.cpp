#include "history/history.h"

#include <sqlite3.h>

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "sys/files.h"
#include "sys/processmark.h"

namespace corvid::history {
namespace {

constexpr const char* kSchema = R"(CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  item_id TEXT,
  vault_id TEXT,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  snapshot_id TEXT,
  bytes_added INTEGER DEFAULT 0,
  files_new INTEGER DEFAULT 0,
  files_changed INTEGER DEFAULT 0,
  bytes_read INTEGER DEFAULT 0,
  read_incremental INTEGER DEFAULT 0,
  error TEXT,
  log_file TEXT,
  owner_pid INTEGER,
  owner_start INTEGER,
  owner_boot TEXT,
  owner_pidns TEXT,
  owner_machine TEXT
);
CREATE INDEX IF NOT EXISTS jobs_started ON jobs(started_at DESC);
CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE IF NOT EXISTS seen_commands (id TEXT PRIMARY KEY, forget_at INTEGER) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS seen_commands_forget ON seen_commands(forget_at);
)";

// The rows that have not ended, a handful among all: every opening looks
// for them.
constexpr const char* kUnfinishedIndex =
    "CREATE INDEX IF NOT EXISTS jobs_unfinished ON jobs(owner_pid) WHERE status IN ('queued','running')";

// Columns that databases of older builds lack.
constexpr const char* kAddedColumns[] = {
    "ALTER TABLE jobs ADD COLUMN bytes_read INTEGER DEFAULT 0",
    "ALTER TABLE jobs ADD COLUMN read_incremental INTEGER DEFAULT 0",
    // The process that runs the job (sys::ProcessMark), so that whoever
    // opens the history next can end the rows of one that is gone.
    "ALTER TABLE jobs ADD COLUMN owner_pid INTEGER",
    "ALTER TABLE jobs ADD COLUMN owner_start INTEGER",
    "ALTER TABLE jobs ADD COLUMN owner_boot TEXT",
    "ALTER TABLE jobs ADD COLUMN owner_pidns TEXT",
    "ALTER TABLE jobs ADD COLUMN owner_machine TEXT",
};

constexpr const char* kJobColumns =
    "SELECT id, item_id, vault_id, type, status, started_at, finished_at, snapshot_id, bytes_added, "
    "files_new, files_changed, bytes_read, read_incremental, error, log_file FROM jobs WHERE 1=1";

constexpr int kBusyTimeoutMs = 5000;
constexpr int64_t kDefaultLimit = 100;

// A row in this status is a job that has not ended.
bool unfinished(std::string_view status) { return status == "queued" || status == "running"; }

Error DbError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error(msg != nullptr ? msg : "sqlite error", std::nullopt, std::make_shared<SqliteDetail>(rc & 0xff, ext));
}

// One prepared statement; every value goes in through a placeholder.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  static Result<Stmt> Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) return Unexpected(DbError(db, rc));
    return Stmt(db, s);
  }

  Stmt& Bind(std::string_view text) {
    sqlite3_bind_text(s_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int64_t v) {
    sqlite3_bind_int64(s_, ++index_, v);
    return *this;
  }
  Stmt& BindNull() {
    sqlite3_bind_null(s_, ++index_);
    return *this;
  }
  // Ready to run again with new values.
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    index_ = 0;
  }

  // Runs a statement that returns no rows.
  Result<void> Exec() {
    int rc = sqlite3_step(s_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Unexpected(DbError(db_, rc));
    return {};
  }
  // true with a row, false at the end.
  Result<bool> Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Unexpected(DbError(db_, rc));
  }

  // NULL reads as "" and 0.
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  int index_ = 0;
};

Result<void> ExecBatch(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Unexpected(
      Error(std::move(text), std::nullopt, std::make_shared<SqliteDetail>(rc & 0xff, sqlite3_extended_errcode(db))));
}

// One write transaction: rolled back unless committed.
class WriteTx {
 public:
  static Result<WriteTx> Begin(sqlite3* db) {
    // IMMEDIATE: the write lock is taken (or waited for) at once, not at
    // the first write, where a busy database could no longer be waited for.
    CORVID_TRY(ExecBatch(db, "BEGIN IMMEDIATE"));
    return WriteTx(db);
  }
  WriteTx(WriteTx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  ~WriteTx() {
    if (db_ != nullptr) (void)ExecBatch(db_, "ROLLBACK");  // nothing more to do when even that fails
  }
  Result<void> Commit() {
    CORVID_TRY(ExecBatch(db_, "COMMIT"));
    db_ = nullptr;
    return {};
  }

 private:
  explicit WriteTx(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Moves the command ids that earlier builds kept as one JSON object into
// their table, one row each. Forget times of 0 (kept for good) and below
// (sums that wrapped past the largest time) become NULL: kept for good. A
// value that is no JSON object is left where it is, with a warning.
Result<void> MigrateSeenCommands(sqlite3* db) {
  {
    // Finished before the write begins: a read still open would make the
    // BEGIN fail at once on the other program's lock instead of waiting.
    CORVID_ASSIGN_OR_RETURN(Stmt probe,
                            Stmt::Prepare(db, "SELECT CASE WHEN json_valid(v) THEN json_type(v) = 'object' ELSE 0 END FROM kv WHERE k=?"));
    probe.Bind(kLegacySeenCommandsKey);
    CORVID_ASSIGN_OR_RETURN(bool present, probe.Step());
    if (!present) return {};
    if (probe.Int(0) == 0) {
      base::LogWarn("TRELLIS: ausgeführte Befehls-IDs nicht lesbar", {{"key", kLegacySeenCommandsKey}});
      return {};
    }
  }
  // Moved and dropped in one transaction; when the other program did it
  // meanwhile, both statements find nothing.
  CORVID_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::Begin(db));
  CORVID_ASSIGN_OR_RETURN(
      Stmt move, Stmt::Prepare(db,
                               "INSERT OR IGNORE INTO seen_commands (id, forget_at) "
                               "SELECT j.key, CASE WHEN j.type = 'integer' AND j.value > 0 THEN j.value END "
                               "FROM kv, json_each(kv.v) AS j WHERE kv.k=?"));
  move.Bind(kLegacySeenCommandsKey);
  CORVID_TRY(move.Exec());
  CORVID_ASSIGN_OR_RETURN(Stmt drop, Stmt::Prepare(db, "DELETE FROM kv WHERE k=?"));
  drop.Bind(kLegacySeenCommandsKey);
  CORVID_TRY(drop.Exec());
  return tx.Commit();
}

// The processes that left rows "queued" or "running", one entry each, and
// those rows' latest start.
struct RowOwner {
  std::optional<sys::ProcessMark> mark{};  // none: rows of builds that recorded no process
  int64_t last_began = 0;
};

// Read through the partial index of unfinished rows: the cost does not grow
// with the finished rows, which are nearly all of them.
Result<std::vector<RowOwner>> OwnersOfUnfinishedRows(sqlite3* db) {
  CORVID_ASSIGN_OR_RETURN(
      Stmt st, Stmt::Prepare(db,
                             "SELECT owner_pid, owner_start, owner_boot, owner_pidns, owner_machine, max(started_at) "
                             "FROM jobs WHERE status IN ('queued','running') "
                             "GROUP BY owner_pid, owner_start, owner_boot, owner_pidns, owner_machine"));
  std::vector<RowOwner> owners;
  while (true) {
    CORVID_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    RowOwner o{.last_began = st.Int(5)};
    if (!st.IsNull(0)) {
      o.mark = sys::ProcessMark{.pid = st.Int(0),
                                .start_ticks = static_cast<uint64_t>(st.Int(1)),
                                .boot = st.Text(2),
                                .pid_ns = st.Text(3),
                                .machine = st.Text(4)};
    }
    owners.push_back(std::move(o));
  }
  return owners;
}

// Ends as interrupted the unfinished rows of each owner, only while they
// are still unfinished and still that process's.
Result<void> EndRowsOf(sqlite3* db, const std::vector<RowOwner>& owners) {
  CORVID_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::Begin(db));
  CORVID_ASSIGN_OR_RETURN(
      Stmt by_owner,
      Stmt::Prepare(db, "UPDATE jobs SET status=?, error=? WHERE status IN ('queued','running') AND owner_pid=? "
                        "AND owner_start=? AND owner_boot=? AND owner_pidns=? AND owner_machine IS ?"));
  CORVID_ASSIGN_OR_RETURN(Stmt unowned, Stmt::Prepare(db, "UPDATE jobs SET status=?, error=? WHERE status IN "
                                                          "('queued','running') AND owner_pid IS NULL"));
  for (const RowOwner& o : owners) {
    if (!o.mark) {
      unowned.Reset();
      unowned.Bind("error").Bind(kInterruptedText);
      CORVID_TRY(unowned.Exec());
      continue;
    }
    const sys::ProcessMark& m = *o.mark;
    by_owner.Reset();
    by_owner.Bind("error").Bind(kInterruptedText).Bind(m.pid).Bind(static_cast<int64_t>(m.start_ticks)).Bind(m.boot)
        .Bind(m.pid_ns);
    if (m.machine.empty()) {
      by_owner.BindNull();
    } else {
      by_owner.Bind(m.machine);
    }
    CORVID_TRY(by_owner.Exec());
  }
  return tx.Commit();
}

// The connection gives up on another's lock at once while it lives,
// instead of waiting up to the busy timeout.
class WithoutWaiting {
 public:
  static Result<WithoutWaiting> Start(sqlite3* db) {
    const int rc = sqlite3_busy_timeout(db, 0);
    if (rc != SQLITE_OK) return Unexpected(DbError(db, rc));
    return WithoutWaiting(db);
  }
  WithoutWaiting(WithoutWaiting&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  WithoutWaiting(const WithoutWaiting&) = delete;
  WithoutWaiting& operator=(const WithoutWaiting&) = delete;
  ~WithoutWaiting() {
    if (db_ != nullptr) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }

 private:
  explicit WithoutWaiting(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A console command's opening ends, as interrupted, the unfinished rows
// whose process is surely gone (a console killed outright, or one whose
// last writes a hung mount kept from the database): a service to whoever
// reads them, which never holds the command. Rows of a process that runs,
// or that this process cannot see (another pid namespace or machine), and
// rows of builds that recorded no process, stay as they are. A database
// another process writes is left for the next opening, one this user may
// not write is left without a word.
Result<void> EndRowsOfGoneProcesses(sqlite3* db) {
  if (sqlite3_db_readonly(db, "main") == 1) return {};
  CORVID_ASSIGN_OR_RETURN(const WithoutWaiting no_wait, WithoutWaiting::Start(db));
  auto ended = [&]() -> Result<void> {
    // Read and finished before the write begins (see MigrateSeenCommands).
    CORVID_ASSIGN_OR_RETURN(std::vector<RowOwner> owners, OwnersOfUnfinishedRows(db));
    std::vector<RowOwner> gone;
    for (RowOwner& o : owners) {
      if (o.mark && sys::FateOf(*o.mark, Time::Unix(o.last_began)) == sys::ProcessFate::kGone) {
        gone.push_back(std::move(o));
      }
    }
    if (gone.empty()) return {};
    return EndRowsOf(db, gone);
  }();
  if (!ended) {
    const auto* d = ended.error().As<SqliteDetail>();
    if (IsBusy(ended.error()) || (d != nullptr && d->code == SQLITE_READONLY)) return {};
  }
  return ended;
}

// The agent's start: every row that some process left "queued" or
// "running" is ended as interrupted, but for those of a process it sees
// running (a console's job under way), whose own end comes later.
Result<void> EndRowsOfProcessesNotRunning(sqlite3* db) {
  CORVID_ASSIGN_OR_RETURN(std::vector<RowOwner> owners, OwnersOfUnfinishedRows(db));
  std::vector<RowOwner> ending;
  for (RowOwner& o : owners) {
    if (!o.mark || sys::FateOf(*o.mark, Time::Unix(o.last_began)) != sys::ProcessFate::kRunning) {
      ending.push_back(std::move(o));
    }
  }
  if (ending.empty()) return {};
  return EndRowsOf(db, ending);
}

Result<void> Initialise(sqlite3* db, bool mark_interrupted) {
  // The busy timeout comes first so that switching to WAL already waits for
  // a lock held by the other program.
  int rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return Unexpected(DbError(db, rc));
  CORVID_TRY(ExecBatch(db, "PRAGMA journal_mode=WAL"));
  CORVID_TRY(ExecBatch(db, kSchema));
  for (const char* alter : kAddedColumns) {
    auto r = ExecBatch(db, alter);
    if (!r && r.error().message().find("duplicate column") == std::string::npos) return r;
  }
  // After the columns it names, which older databases gain just above.
  CORVID_TRY(ExecBatch(db, kUnfinishedIndex));
  CORVID_TRY(MigrateSeenCommands(db));
  if (mark_interrupted) return EndRowsOfProcessesNotRunning(db);
  if (auto ended = EndRowsOfGoneProcesses(db); !ended) {
    // A command's own work goes on; the next opening tries again.
    base::LogWarn("history: rows of ended processes not marked interrupted", {{"err", ended.error()}});
  }
  return {};
}

// The last n bytes of path, or the German placeholder texts. A cut through
// a character leaves out the rest of it, so the tail starts on a character.
Result<std::string> Tail(const std::string& path, int64_t n) {
  auto file = sys::File::Open(path);
  if (!file) {
    if (file.error().Is(ErrNotExist)) return std::string(kNoLogText);
    return Unexpected(file.error());
  }
  CORVID_ASSIGN_OR_RETURN(uint64_t size, file->Size());
  if (size == 0) return std::string(kEmptyLogText);
  const uint64_t limit = static_cast<uint64_t>(n <= 0 ? kDefaultTailBytes : n);
  const uint64_t start = size > limit ? size - limit : 0;
  std::string buf(size - start, '\0');
  // A file that shrank meanwhile ends early: that is a read error here.
  CORVID_TRY(file->ReadAt(buf.data(), buf.size(), start));
  if (start > 0) buf.erase(0, buf.size() - Utf8AfterCut(buf).size());
  return buf;
}

}  // namespace

bool IsBusy(const Error& err) {
  const auto* d = err.As<SqliteDetail>();
  return d != nullptr && (d->code == SQLITE_BUSY || d->code == SQLITE_LOCKED);
}

Result<void> ValidateJobID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Unexpected(Errorf("invalid job id %q", id));
  }
  return {};
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view db_path, std::string_view log_dir) {
  return open(db_path, log_dir, true);
}

Result<std::unique_ptr<Store>> Store::OpenBeside(std::string_view db_path, std::string_view log_dir) {
  return open(db_path, log_dir, false);
}

Result<std::unique_ptr<Store>> Store::open(std::string_view db_path, std::string_view log_dir, bool mark_interrupted) {
  const std::string path(db_path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = DbError(db, rc);
    sqlite3_close_v2(db);
    return Unexpected(err);
  }
  if (auto init = Initialise(db, mark_interrupted); !init) {
    sqlite3_close_v2(db);
    return Unexpected(init.error());
  }
  std::unique_ptr<Store> store(new Store(db, std::string(log_dir)));
  if (auto mark = sys::ThisProcessMark()) store->owner_ = std::move(*mark);
  return store;
}

Store::~Store() { (void)Close(); }

void Store::StopFlushing() { ending_.store(true); }

void Store::flushesOffIfEnding() {
  if (flushes_off_ || db_ == nullptr || !ending_.load()) return;
  flushes_off_ = true;
  // A commit writes the log without a flush; no commit checkpoints the log
  // into the database, nor does the close (each would flush both): the
  // next opening reads the log as it is.
  (void)ExecBatch(db_, "PRAGMA synchronous=NORMAL");
  (void)sqlite3_wal_autocheckpoint(db_, 0);
  (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Result<void> Store::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Unexpected(ErrClosed);
  flushesOffIfEnding();
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = std::exchange(db_, nullptr);
  if (rc != SQLITE_OK) return Unexpected(DbError(db, rc));
  return {};
}

Result<void> Store::Insert(const model::JobRecord& job) {
  // The id names the job's log files: one that LogPath would refuse never
  // gets a row either.
  CORVID_TRY(ValidateJobID(job.ID));
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Unexpected(ErrClosed);
  flushesOffIfEnding();
  CORVID_ASSIGN_OR_RETURN(
      Stmt st, Stmt::Prepare(db_,
                             "INSERT INTO jobs (id, item_id, vault_id, type, status, started_at, log_file, owner_pid, "
                             "owner_start, owner_boot, owner_pidns, owner_machine) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"));
  st.Bind(job.ID).Bind(job.ItemID).Bind(job.VaultID).Bind(job.Type).Bind(job.Status).Bind(job.StartedAt.Unix())
      .Bind(job.LogFile);
  if (owner_) {
    st.Bind(owner_->pid).Bind(static_cast<int64_t>(owner_->start_ticks)).Bind(owner_->boot).Bind(owner_->pid_ns);
    if (owner_->machine.empty()) {
      st.BindNull();
    } else {
      st.Bind(owner_->machine);
    }
  } else {
    // No process to tell by: the row is left to the agent's start, as
    // rows of older builds are.
    st.BindNull().BindNull().BindNull().BindNull().BindNull();
  }
  CORVID_TRY(st.Exec());
  if (unfinished(job.Status)) open_.insert(job.ID);
  return {};
}

Result<void> Store::SetRunning(std::string_view id, const Time& started) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return endedOrClosed(id);
  flushesOffIfEnding();
  CORVID_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(db_, "UPDATE jobs SET status=?, started_at=? WHERE id=?"));
  st.Bind("running").Bind(started.Unix()).Bind(id);
  return st.Exec();
}

Result<void> Store::Finish(const model::JobRecord& job) {
  const Time finished = job.FinishedAt ? *job.FinishedAt : Time::Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return endedOrClosed(job.ID);
  flushesOffIfEnding();
  CORVID_ASSIGN_OR_RETURN(
      Stmt st, Stmt::Prepare(db_,
                             "UPDATE jobs SET status=?, finished_at=?, snapshot_id=?, bytes_added=?, files_new=?, "
                             "files_changed=?, bytes_read=?, read_incremental=?, error=? WHERE id=?"));
  st.Bind(job.Status)
      .Bind(finished.Unix())
      .Bind(job.SnapshotID)
      .Bind(static_cast<int64_t>(job.BytesAdded))
      .Bind(static_cast<int64_t>(job.FilesNew))
      .Bind(static_cast<int64_t>(job.FilesChanged))
      .Bind(static_cast<int64_t>(job.BytesRead))
      .Bind(int64_t{job.ReadIncremental ? 1 : 0})
      .Bind(job.Error)
      .Bind(job.ID);
  CORVID_TRY(st.Exec());
  if (!unfinished(job.Status)) open_.erase(job.ID);
  return {};
}

Result<void> Store::endedOrClosed(std::string_view id) const {
  // The end at once wrote this row already; its job learns nothing new
  // by an error here.
  if (ended_.count(std::string(id)) > 0) return {};
  return Unexpected(ErrClosed);
}

Result<void> Store::EndOpenRowsAndClose(std::string_view status, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (db_ == nullptr) return Unexpected(ErrClosed);
    // Written as the process ends at once: no flush to the disk to wait
    // for, in the rows or in the close.
    ending_.store(true);
    flushesOffIfEnding();
    if (!open_.empty()) {
      CORVID_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::Begin(db_));
      CORVID_ASSIGN_OR_RETURN(
          Stmt st, Stmt::Prepare(db_, "UPDATE jobs SET status=?, error=?, finished_at=? "
                                      "WHERE id=? AND status IN ('queued','running')"));
      const int64_t now = Time::Now().Unix();
      for (const std::string& id : open_) {
        st.Reset();
        st.Bind(status).Bind(text).Bind(now).Bind(id);
        CORVID_TRY(st.Exec());
      }
      CORVID_TRY(tx.Commit());
      ended_.merge(open_);
      open_.clear();
    }
  }
  return Close();
}

Result<std::vector<model::JobRecord>> Store::List(const Filter& filter) {
  std::string sql = kJobColumns;
  std::vector<std::string_view> args;
  const std::pair<const std::string*, const char*> conditions[] = {{&filter.ItemID, " AND item_id=?"},
                                                                   {&filter.VaultID, " AND vault_id=?"},
                                                                   {&filter.Type, " AND type=?"},
                                                                   {&filter.Status, " AND status=?"}};
  for (const auto& [value, clause] : conditions) {
    if (value->empty()) continue;
    sql += clause;
    args.push_back(*value);
  }
  // Start times are whole seconds: jobs started in the same second come
  // newest first by the order they were recorded, so a list (and its pages)
  // keeps one order.
  sql += " ORDER BY started_at DESC, rowid DESC LIMIT ? OFFSET ?";

  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Unexpected(ErrClosed);
  CORVID_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(db_, sql));
  for (std::string_view a : args) st.Bind(a);
  // SQLite treats a negative offset as 0.
  st.Bind(filter.Limit <= 0 ? kDefaultLimit : filter.Limit).Bind(filter.Offset);

  std::vector<model::JobRecord> rows;
  while (true) {
    CORVID_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    model::JobRecord j;
    j.ID = st.Text(0);
    j.ItemID = st.Text(1);
    j.VaultID = st.Text(2);
    j.Type = st.Text(3);
    j.Status = st.Text(4);
    j.StartedAt = Time::Unix(st.Int(5));
    if (!st.IsNull(6)) j.FinishedAt = Time::Unix(st.Int(6));
    j.SnapshotID = st.Text(7);
    j.BytesAdded = st.Int(8);
    j.FilesNew = st.Int(9);
    j.FilesChanged = st.Int(10);
    j.BytesRead = st.Int(11);
    j.ReadIncremental = st.Int(12) != 0;
    j.Error = st.Text(13);
    j.LogFile = st.Text(14);
    rows.push_back(std::move(j));
  }
  return rows;
}

Result<std::string> Store::LogPath(std::string_view id) const {
  CORVID_TRY(ValidateJobID(id));
  return sys::JoinPath(log_dir_, std::string(id) + ".log");
}

Result<std::string> Store::FullLogPath(std::string_view id) const {
  CORVID_TRY(ValidateJobID(id));
  return sys::JoinPath(log_dir_, std::string(id) + ".full.log");
}

Result<std::string> Store::ReadLogTail(std::string_view id, int64_t n) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, LogPath(id));
  return Tail(path, n);
}

Result<std::string> Store::ReadFullLogTail(std::string_view id, int64_t n) const {
  CORVID_ASSIGN_OR_RETURN(std::string full, FullLogPath(id));
  bool full_has_data = false;
  if (auto file = sys::File::Open(full)) {
    auto size = file->Size();
    full_has_data = size && *size > 0;
  }
  if (full_has_data) return Tail(full, n);
  CORVID_ASSIGN_OR_RETURN(std::string summary, LogPath(id));
  return Tail(summary, n);
}

Result<std::string> Store::KVGet(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Unexpected(ErrClosed);
  CORVID_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(db_, "SELECT v FROM kv WHERE k=?"));
  st.Bind(key);
  CORVID_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::string();
  return st.Text(0);
}

Result<void> Store::KVSet(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Unexpected(ErrClosed);
  flushesOffIfEnding();
  CORVID_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(db_,
                                                 "INSERT INTO kv(k,v) VALUES(?,?)\n"
                                                 "  ON CONFLICT(k) DO UPDATE SET v=excluded.v"));
  st.Bind(key).Bind(value);
  return st.Exec();
}

Result<std::vector<bool>> Store::AddSeenCommands(const std::vector<SeenCommand>& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Unexpected(ErrClosed);
  flushesOffIfEnding();
  CORVID_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::Begin(db_));
  CORVID_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(db_, "INSERT OR IGNORE INTO seen_commands (id, forget_at) VALUES (?,?)"));
  std::vector<bool> fresh;
  fresh.reserve(ids.size());
  for (const SeenCommand& c : ids) {
    st.Reset();
    st.Bind(c.id);
    if (c.forget_at == 0) {
      st.BindNull();  // kept for good, and outside the forget-time index's ranges
    } else {
      st.Bind(c.forget_at);
    }
    CORVID_TRY(st.Exec());
    fresh.push_back(sqlite3_changes(db_) == 1);
  }
  CORVID_TRY(tx.Commit());
  return fresh;
}

Result<void> Store::ForgetSeenCommands(int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Unexpected(ErrClosed);
  flushesOffIfEnding();
  // NULL (kept for good) is never less than anything: only the expired
  // part of the index is walked.
  CORVID_ASSIGN_OR_RETURN(Stmt st, Stmt::Prepare(db_, "DELETE FROM seen_commands WHERE forget_at < ?"));
  st.Bind(now);
  return st.Exec();
}

}  // namespace corvid::history
