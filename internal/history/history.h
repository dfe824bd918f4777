// The job history: one SQLite database (history.db) with a row per job and a
// small key/value table, plus the tails of the job logs in the log directory.
//
// Both programs open the same database; SQLite's locking in write-ahead-log
// mode with a 5-second busy timeout coordinates them. Each row records the
// process that runs it: whoever opens the history next ends, as
// interrupted, the rows whose process is surely gone, and the agent's start
// marks every job that some process left "queued" or "running" as
// interrupted, but for those of a process it sees running.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/model.h"
#include "sys/processmark.h"

struct sqlite3;

namespace corvid::history {

// Texts shown instead of a log that is missing or empty.
inline constexpr std::string_view kNoLogText = "Für diese Sicherung liegt kein Protokoll vor.";
inline constexpr std::string_view kEmptyLogText = "Das Protokoll dieser Sicherung ist leer.";
// Tail length when the caller gives 0 or less.
inline constexpr int64_t kDefaultTailBytes = 256 * 1024;

inline constexpr std::string_view kInterruptedText = "interrupted (application terminated)";

// The SQLite result code behind a database error.
struct SqliteDetail : ErrorDetail {
  SqliteDetail(int c, int ext) : code(c), extended(ext) {}
  int code;      // primary result code (SQLITE_BUSY ...)
  int extended;  // extended result code
};
// True when err comes from SQLite giving up on another connection's lock.
bool IsBusy(const Error& err);

inline const Error ErrClosed = Error("history: database is closed");

// Where builds before the one-row-per-id table kept the carried-out
// command ids: one JSON object from id to forget time in the key/value
// table. Opening moves them into the table.
inline constexpr std::string_view kLegacySeenCommandsKey = "mgmt.seenCommands";

struct Filter {
  std::string ItemID{};  // empty: any
  std::string VaultID{};
  std::string Type{};
  std::string Status{};
  int64_t Limit = 0;  // 0 or less: 100
  int64_t Offset = 0;
};

// Job ids name log files and arrive from remote commands: an empty id, "."
// or "..", and ids holding "/" or NUL are refused ("invalid job id %q").
Result<void> ValidateJobID(std::string_view id);

class Store {
 public:
  // Opens (creating) the database, brings the schema up to date and marks
  // interrupted jobs: every unfinished row but those of a process seen
  // running. log_dir holds the job logs.
  static Result<std::unique_ptr<Store>> Open(std::string_view db_path, std::string_view log_dir);
  // The same without marking the jobs of processes that still run or
  // cannot be seen from here: for short commands that run beside a service
  // whose jobs are still going. Rows whose process is surely gone (ended
  // without writing them, or of an earlier boot of this machine) are ended
  // as interrupted here too, where that needs no wait for another's lock
  // and this user may write the database; else the next opening does it.
  static Result<std::unique_ptr<Store>> OpenBeside(std::string_view db_path, std::string_view log_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail with ErrClosed.
  Result<void> Close();

  // Inserts id, item, vault, type, status, start time and log file.
  Result<void> Insert(const model::JobRecord& job);
  Result<void> SetRunning(std::string_view id, const Time& started);
  // Writes the outcome of a job (finish time: now when absent). An id
  // without a row changes nothing.
  Result<void> Finish(const model::JobRecord& job);
  // Newest start first.
  Result<std::vector<model::JobRecord>> List(const Filter& filter);

  // For a process that is ending (its first Ctrl-C or SIGTERM): from here
  // on, the writes of its jobs' last rows and the close do not wait for the
  // disk to flush them. Such a flush cannot be interrupted, and while a
  // backup writes out its data it can take seconds, which would hold the
  // end past its second; the system still keeps what was written. Safe to
  // call from any thread, and it never waits: a write under way when it
  // comes is the last one that flushes.
  void StopFlushing();

  // For a process that ends at once without waiting for its jobs: ends
  // every row this store inserted as "queued" or "running" and has not
  // finished since with the status and text (those another writer ended
  // meanwhile keep their end), then closes the database, so that no job
  // still running writes its row after. A job's later start or end of a
  // row ended here does nothing and is no error; any other statement then
  // fails with ErrClosed.
  Result<void> EndOpenRowsAndClose(std::string_view status, std::string_view text);

  // The summary log and the complete log of a job.
  Result<std::string> LogPath(std::string_view id) const;
  Result<std::string> FullLogPath(std::string_view id) const;
  // The last n bytes (0 or less: 256 KiB) of the summary log; the German
  // texts above for a missing or empty log.
  Result<std::string> ReadLogTail(std::string_view id, int64_t n) const;
  // The complete log's tail when it exists and is not empty, else the
  // summary log's.
  Result<std::string> ReadFullLogTail(std::string_view id, int64_t n) const;

  // A missing key gives "".
  Result<std::string> KVGet(std::string_view key);
  Result<void> KVSet(std::string_view key, std::string_view value);

  // The ids of the management link's carried-out commands, one row each,
  // so that a replay is refused after a restart as well. Each is kept
  // until its forget time (Unix seconds; 0 keeps it for good). Only the
  // ids asked about are ever read.
  struct SeenCommand {
    std::string_view id;
    int64_t forget_at = 0;
  };
  // Records, in one transaction, the ids not recorded yet; for each,
  // whether it was new (false: recorded before, or earlier in the list).
  Result<std::vector<bool>> AddSeenCommands(const std::vector<SeenCommand>& ids);
  // Removes the ids whose forget time is set and lies before now.
  Result<void> ForgetSeenCommands(int64_t now);

 private:
  static Result<std::unique_ptr<Store>> open(std::string_view db_path, std::string_view log_dir,
                                             bool mark_interrupted);
  Store(sqlite3* db, std::string log_dir) : db_(db), log_dir_(std::move(log_dir)) {}

  std::mutex mu_;  // one connection: statements run one after another
  sqlite3* db_;
  // Turns the connection's flushes off once StopFlushing was called; under mu_.
  void flushesOffIfEnding();
  std::atomic<bool> ending_{false};
  bool flushes_off_ = false;  // under mu_
  // A row's end or start after the end at once: done, for a row it ended.
  Result<void> endedOrClosed(std::string_view id) const;

  std::set<std::string> open_;   // rows inserted unfinished and not finished since
  std::set<std::string> ended_;  // rows the end at once wrote
  std::optional<sys::ProcessMark> owner_;  // this process, recorded with each row
  const std::string log_dir_;
};

}  // namespace corvid::history
