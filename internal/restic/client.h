// The restic driver: one Client per operation starts the restic program once
// per command, feeds it the repository through its environment, reads its
// JSON output, copies everything into the job's logs and turns its exit
// status into errors that callers can test.
//
// Safety rules that every command here keeps:
//  - the password reaches restic only as RESTIC_PASSWORD in its environment;
//    inherited RESTIC_PASSWORD_FILE, RESTIC_PASSWORD_COMMAND and
//    RESTIC_REPOSITORY_FILE are removed (restic would prefer or run them);
//  - values that come from data (snapshot ids, paths, folders) follow "--",
//    after every flag, so that a value beginning with "-" is never a flag;
//  - cancelling stops restic with SIGTERM first, so it removes its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "restic/binary.h"
#include "restic/records.h"

namespace corvid::restic {

inline const Error ErrWarnings = Error("backup finished with warnings: some files could not be read");
inline const Error ErrRepoNotExist = Error("repository does not exist (vault not initialized)");
inline const Error ErrRepoLocked = Error("repository is locked by another process");
inline const Error ErrWrongPassword = Error("wrong repository password");
inline const Error ErrNoSampleFile = Error("kein wiederherstellbarer Datei-Inhalt im Snapshot");

// One restic repository as the driver needs it.
struct Repo {
  std::string Location;              // RESTIC_REPOSITORY
  crypto::SecretText Password;       // RESTIC_PASSWORD; never in argv or a log; wiped when dropped
  std::vector<std::string> Env;      // extra NAME=value entries; they override inherited ones
  std::vector<std::string> Options;  // extra global restic arguments (before the command)
};

// A restic run that ended with a non-zero exit status or by a signal. It is
// the detail of the error that the runner returns; that error's cause is Err,
// so Is(ErrWarnings) and friends work through it and through any context
// added later. Find it with err.As<CmdError>().
struct CmdError : ErrorDetail {
  std::vector<std::string> Args;  // as the caller gave them, command first
  int ExitCode = 0;               // low 8 bits of the status, -1 for a signal
  std::string Stderr;             // trimmed tail (at most 8192 bytes) of standard error
  std::optional<corvid::Error> Err;  // mapExitCode(ExitCode)

  // "restic ARGS failed (exit N)[: ERR][\nSTDERR]"
  std::string Message() const;
};
corvid::Error NewCmdError(std::vector<std::string> args, int exit_code, std::string stderr_text);

// 0: none; 3, 10, 11, 12: the sentinels; anything else "exit code %d".
std::optional<Error> mapExitCode(int code);

// Whether a failure looks like a passing network or service problem that is
// worth another attempt.
bool IsTransient(const std::optional<Error>& err);
bool IsTransient(const Error& err);

using LineCallback = std::function<void(std::string_view line)>;
using StatusCallback = std::function<void(const StatusEvent&)>;
using ErrorCallback = std::function<void(const std::string& message, const std::string& during, const std::string& item)>;
// Decodes restic's "summary" message into the caller's record; false when
// the line does not decode.
using SummaryDecoder = std::function<bool(const json::Value& message)>;

// What one file backup sends to restic. Values from data (paths) always
// follow "--".
struct BackupRequest {
  std::vector<std::string> Paths{};
  std::vector<std::string> Excludes{};
  std::vector<std::string> Tags{};
  bool UseFsSnapshot = false;
  bool Force = false;          // re-read every file (--force)
  bool NoCompression = false;  // --compression off
  StatusCallback OnStatus{};
  ErrorCallback OnError{};
};

// A backup of one stream read from standard input.
struct StdinBackupRequest {
  std::string FileName{};  // name of the stream inside the snapshot
  std::vector<std::string> Tags{};
  bool NoCompression = false;
  // The stream's length where the producer knows it (a block device's
  // size): a snapshot of any other length is refused.
  std::optional<uint64_t> ExpectedSize{};
  StatusCallback OnStatus{};
  ErrorCallback OnError{};
};

// Runner settings that only tests change.
struct ClientOptions {
  // Status events are passed on at most this often (first and final always).
  std::chrono::milliseconds StatusInterval{250};
  // Longest stdout line accepted; restic writes whole snapshot listings as
  // one line. Longer lines are drained and fail the run.
  size_t MaxLineBytes = size_t{256} << 20;
  // SIGTERM → SIGKILL after cancelling, so restic can remove its lock.
  std::chrono::milliseconds KillGrace{10000};
};

// Results that can carry a value together with an error.
struct BackupResult {
  std::optional<BackupSummary> summary;  // on success, and with ErrWarnings
  std::optional<Error> err;
  // A snapshot that restic stored although the backup failed (a stream of
  // the wrong length): the caller forgets it.
  std::string stray_snapshot{};
};
struct LsResult {
  std::vector<Node> nodes;  // on failure: the nodes read before it
  std::optional<Error> err;
};
struct DumpCountResult {
  uint64_t count = 0;
  std::optional<Error> err;
};
struct SampleFile {
  std::string path;
  uint64_t size = 0;
  bool over_limit = false;
};
struct SampleResult {
  std::string name;  // last element of the sample's path
  uint64_t count = 0;
  bool over_limit = false;
  std::optional<Error> err;
};

// The most lock-free reads one task runs at once.
inline constexpr int kMaxParallelReads = 4;

// The most hits one search returns.
inline constexpr int kFindLimit = 200;

// The "message_type" of one of restic's JSON messages ("" when it has none).
std::string messageType(const json::Value& msg);

class Client {
 public:
  std::string Bin;
  std::string CacheDir;            // empty: restic's own default
  Writer* LogWriter = nullptr;     // the job's summary log
  Writer* RawLogWriter = nullptr;  // the job's full log
  int64_t RateLimitKB = 0;         // KiB/s up and down; <= 0: none
  int64_t MaxCPUs = 0;             // <= 0: no bound
  bool LowPriority = false;        // carried for the engine; restic starts the same either way

  explicit Client(ClientOptions options = {}) : options_(options) {}
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  // --- commands (one at a time per client) ---
  Result<void> Init(const Context& ctx, const Repo& repo);
  Result<void> Unlock(const Context& ctx, const Repo& repo);
  Result<void> Prune(const Context& ctx, const Repo& repo);
  BackupResult Backup(const Context& ctx, const Repo& repo, const BackupRequest& req);
  // The reader is read while restic runs; the caller must not read it
  // meanwhile. A reader error stops restic before its input ends, so no
  // snapshot is made, and is the result's error as the reader gave it.
  BackupResult BackupStdin(const Context& ctx, const Repo& repo, const StdinBackupRequest& req, Reader& input);
  // An empty tag lists every snapshot.
  Result<std::vector<Snapshot>> Snapshots(const Context& ctx, const Repo& repo, const std::string& tag);
  // The entries directly inside dir ("" or "/" for the top level).
  LsResult Ls(const Context& ctx, const Repo& repo, const std::string& snapshot_id, const std::string& dir);
  Result<RestoreSummary> Restore(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                                 const std::string& target, const std::vector<std::string>& includes,
                                 const std::string& overwrite, const StatusCallback& on_status);
  // Never prunes; refuses a policy without any count above 0.
  Result<std::vector<ForgetGroup>> Forget(const Context& ctx, const Repo& repo, const std::string& tag,
                                          const KeepPolicy& policy);
  // The same forget as a dry run: what the policy would keep and remove,
  // nothing removed. No snapshot with the tag gives no group.
  Result<std::vector<ForgetGroup>> ForgetPreview(const Context& ctx, const Repo& repo, const std::string& tag,
                                                 const KeepPolicy& policy);
  Result<void> ForgetIDs(const Context& ctx, const Repo& repo, const std::vector<std::string>& ids);
  // Entries of the snapshot whose own name (not the folders above it)
  // holds query, both lower-cased, in listing order; at most limit of them
  // (0 or below: kFindLimit). A blank query finds nothing without running
  // restic. On failure: the hits read before it and the error.
  LsResult Find(const Context& ctx, const Repo& repo, const std::string& snapshot_id, int limit,
                const std::string& query);
  // Every folder of the snapshot (its absolute path inside it), in listing
  // order (each folder before what it holds), to each as it is read.
  Result<void> Folders(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                       const std::function<void(const std::string& path)>& each);
  Result<void> Check(const Context& ctx, const Repo& repo, const std::string& read_data_subset);
  Result<StatsResult> Stats(const Context& ctx, const Repo& repo);

  // --- reads without restic's repository lock (may run side by side) ---
  // How many of them to run at once for one task: each restic run spends
  // most of its time on one core deriving the key, so more runs than cores
  // only take turns. At most kMaxParallelReads, the cores this process may
  // use, and MaxCPUs when set.
  int ParallelReads() const;
  // The plain bytes of one blob (data or tree), one restic run.
  Result<std::string> CatBlob(const Context& ctx, const Repo& repo, const std::string& blob_id) const;
  // The first file of the snapshot: one at the top level before anything in
  // its folders, else the first folder (in tree order, at most 33 levels
  // deep) that holds one. Gives its name and content. One restic run per
  // folder looked at.
  Result<std::pair<std::string, FileContent>> FindSingleFile(const Context& ctx, const Repo& repo,
                                                             const std::string& snapshot_id) const;
  // The plain length of every data blob of the repository, from its index
  // files (one restic run per index file, ParallelReads() of them at once,
  // and one to list them).
  Result<std::unordered_map<std::string, int64_t>> BlobPlaintextLengths(const Context& ctx, const Repo& repo) const;
  Result<void> DumpTo(const Context& ctx, const Repo& repo, const std::string& snapshot_id, const std::string& path,
                      Writer& out) const;
  // The same dump written by restic straight into an open file or device
  // (its position moves on); nothing passes through this process.
  Result<void> DumpToFd(const Context& ctx, const Repo& repo, const std::string& snapshot_id, const std::string& path,
                        int fd) const;
  // Restores the smallest suitable file of the snapshot and checks its size;
  // files above limit are read only up to it.
  SampleResult VerifySampleFile(const Context& ctx, const Repo& repo, const std::string& snapshot_id, uint64_t limit);

  // --- runner ---
  // Every callback of a run (lines, status, errors, summaries) and every log
  // write happens on the calling thread, one at a time: restic's standard
  // output and standard error are both read here.
  //
  // One command under restic's lock: every non-empty stdout line goes to
  // on_line; copy also puts stdout lines into the summary log (they always
  // reach the full log).
  Result<void> runOpt(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                      const LineCallback& on_line, bool copy);
  Result<void> run(const Context& ctx, const Repo& repo, const std::vector<std::string>& args);
  // A command whose output is restic's message stream. Status events are
  // throttled to one per statusInterval (apart from the first and finished
  // ones); "error" messages (stdout or stderr) are logged and passed on;
  // "summary" goes to the decoder. stdin, when given, is restic's input.
  Result<void> runEvents(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                         const StatusCallback& on_status, const ErrorCallback& on_error,
                         const SummaryDecoder* summary, Reader* stdin = nullptr);
  // A command whose result is one JSON document: the last output line that
  // decodes into target wins.
  template <class T>
  Result<void> runCollectJSON(const Context& ctx, const Repo& repo, const std::vector<std::string>& args, T& target) {
    return collectJSON(ctx, repo, args, [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, target)); });
  }

  // A line of the engine's own into both logs.
  template <class... A>
  void LogLine(std::string_view fmt, const A&... args) {
    writeLogLine(LogWriter, RawLogWriter, Sprintf(fmt, args...));
  }

  // --- lock-free read primitives ---
  Result<std::string> catBytes(const Context& ctx, const Repo& repo, const std::vector<std::string>& args) const;
  DumpCountResult dumpCount(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                            const std::string& path, uint64_t limit, bool stop_at_limit) const;
  Result<SampleFile> sampleFilePath(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                                    uint64_t limit);

  // The child environment for a repository (shared by locked and lock-free runs).
  std::vector<std::string> environment(const Repo& repo) const;

 private:
  static void writeLogLine(Writer* a, Writer* b, const std::string& line);

  // runOpt with a hook for JSON lines on standard error and restic's input.
  Result<void> runWith(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                       const LineCallback& on_line, bool copy,
                       const std::function<void(const json::Value&)>& on_stderr_json, Reader* stdin = nullptr);
  // empty_ok: no output at all is a success that leaves the target alone.
  Result<void> collectJSON(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                           const std::function<bool(const json::Value&)>& decode, bool empty_ok = false);
  std::vector<std::string> noLockArgs(const Repo& repo, const std::vector<std::string>& args) const;
  // tree is the snapshot's root ("ID:/") at depth 0, else a tree blob id.
  Result<std::pair<std::string, FileContent>> findFileInTree(const Context& ctx, const Repo& repo,
                                                             const std::string& tree, const std::string& dir,
                                                             int depth) const;

  ClientOptions options_;
};

// Finds and vets restic for one operation: the lookup and the digest test
// every time, the version once per unchanged program file (VersionCache).
Result<Client> NewClient(const std::string& restic_path, const std::string& cache_dir);
Result<Client> NewClient(const Context& ctx, const std::string& restic_path, const std::string& cache_dir);

}  // namespace corvid::restic
