#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <future>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/signals.h"
#include "sys/process.h"
#include "sys/undoatend.h"

namespace corvid::cli {

namespace {

constexpr std::string_view kUsage =
    "usage: corvid-cli <command> [args]\n"
    "\n"
    "  vault add-local  --name N --path P\n"
    "  vault add-smb    --name N --host H --share S [--subdir D] [--user U] [--password PW] [--domain DOM] "
    "[--dev-mount M]\n"
    "  vault add-nfs    --name N --host H --export /volume1/backup [--subdir D] [--dev-mount M]\n"
    "  vault list\n"
    "  vault password   <vault-id>\n"
    "  item add         --name N --vault <vault-id> --source P [--source P2 ...] [--exclude PAT ...] "
    "[--keep-last N] [--keep-daily N] [--keep-weekly N] [--keep-monthly N]\n"
    "  item list\n"
    "  backup           <item-id>\n"
    "  snapshots        <item-id>\n"
    "  ls               <item-id> <snapshot-id> [dir]\n"
    "  restore          <item-id> <snapshot-id> --target DIR [--include PATH ...] [--overwrite MODE]\n"
    "  history          [--limit N]\n"
    "  log              <job-id>\n"
    "  maintenance      <vault-id>\n";

bool countFits(const Command& c, size_t n) {
  if (n < static_cast<size_t>(std::max(c.min_words, 0))) return false;
  return c.max_words < 0 || n <= static_cast<size_t>(c.max_words);
}

// Everything the tool opens before its command, the signal handling first,
// closed in reverse order, the signal handling last: a further Ctrl-C or
// SIGTERM while the jobs wind down (restic removing its lock after its
// SIGTERM, rows being ended) must not end the process with a row left
// "running" or a child left behind, unless the end takes longer than the
// children's grace allows (see SignalContext).
struct Opened {
  std::unique_ptr<SignalContext> sig;
  std::unique_ptr<config::Store> cfg;
  std::shared_ptr<const secrets::Store> sec;
  std::unique_ptr<history::Store> hist;
  std::atomic<history::Store*> rows{nullptr};  // hist, for the end at once
  // A signal stops the history's flushes to the disk (see StopFlushing).
  CancelRegistration stop_flushing;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<api::Service> svc;
  // A signal gives up the notifications still being sent.
  CancelRegistration give_up_notifications;

  // Closes everything; whether a signal gave up a notification meanwhile.
  bool close() {
    svc.reset();
    bool given_up = false;
    if (eng) {
      // The backups the console queued and did not run end here, as
      // cancelled: the next opening of the history would end them only as
      // interrupted, once this process is gone. Running ones are
      // cancelled by the engine's shutdown, which waits for them, and for
      // the notifications of those that ended.
      eng->StopQueue();
      eng->CancelWaiting();
      eng->Shutdown();
      give_up_notifications.Release();
      given_up = eng->NotificationsGivenUp() > 0;
    }
    eng.reset();
    if (hist) (void)hist->Close();
    sig.reset();
    return given_up;
  }
  ~Opened() { (void)close(); }
};

// How long the end at once waits for its rows (a job may be writing its
// own), and then for its children to end and its line.
constexpr std::chrono::milliseconds kRowsWait{600};
constexpr std::chrono::milliseconds kChildrenWait{100};

// The end after a second SIGINT or SIGTERM, or after an end that outlasts
// the children's grace: every row the tool opened and left open is written
// "cancelled", its children get SIGKILL, then the cancellation's line and
// status 1; what the jobs' files hold that their destructors would undo
// (a new image's named temporary, room set aside for an image written in
// place) is undone then (sys::UndoAllAtEnd). The rows, the line and the
// undo are done on a thread of their own, for a bounded time: a database,
// a standard error or a mount that hangs must not hold the end (a
// temporary left there is swept by the next restore of that file). A lock
// that restic, killed, leaves in its repository is cleared by the next job
// on that vault.
[[noreturn]] void endAtOnce(history::Store* hist, Writer& err) {
  struct Steps {
    std::promise<void> rows, line, undone;
    std::atomic<bool> line_taken{false};
  };
  auto steps = std::make_shared<Steps>();
  std::future<void> rows = steps->rows.get_future();
  std::future<void> line = steps->line.get_future();
  std::future<void> undone = steps->undone.get_future();
  // The line comes once, after the rows, or without them where they
  // outlast their wait (a database on a share that hangs, or one slowed
  // down by a busy disk): the status alone would not say why it ended.
  auto say = [steps, &err] {
    if (steps->line_taken.exchange(true)) return;
    (void)err.Write("error: " + ErrCancelled.message() + "\n");
    steps->line.set_value();
  };
  const Clock::time_point bound = Clock::now() + kRowsWait + kChildrenWait;
  std::thread([steps, hist, say, bound] {
    if (hist != nullptr) (void)hist->EndOpenRowsAndClose("cancelled", engine::kCancelledText);
    steps->rows.set_value();
    say();
    (void)sys::UndoAllAtEnd(bound);
    steps->undone.set_value();
  }).detach();
  if (rows.wait_for(kRowsWait) != std::future_status::ready) std::thread(say).detach();
  const Clock::time_point end = Clock::now() + kChildrenWait;
  sys::KillAllChildren(end);
  line.wait_until(end);
  // The undo gets what is left of the whole bound: a write under way on a
  // share that answers late still ends, and its temporary goes after it.
  undone.wait_until(bound);
  ::_exit(1);
}

bool cutShort(const Error& lost) { return lost.Is(ErrCancelled) || lost.Is(ErrDeadlineExceeded); }

// The first failed write to standard output, as it happens. Only a reader
// gone ends the command, as SIGPIPE would: it stops at once, and from here
// on the process says nothing, also of the jobs that end with it. Any
// other failure is said at once, once, and the command goes on (`run`
// keeps scheduling, jobs and waits run on); its end is status 1 (Main). A
// write cut short by Ctrl-C is the cancellation's.
void outputFailed(Console& con, const Error& lost, const CancelFunc& end_command) {
  if (ErrnoOf(lost) == EPIPE) {
    static auto* quiet = new DiscardWriter();  // leaked: job threads may still log at exit
    base::SetLogOutput(quiet);
    end_command();
    return;
  }
  if (cutShort(lost)) return;
  (void)con.err.Write("error: standard output: " + shownLines(lost.message()) + "\n");
}

Result<void> run(const Words& args, Console& con) {
  Opened o;
  // First: a signal during the start-up (a home on a mount that hangs) ends
  // it as well.
  CORVID_ASSIGN_OR_RETURN(o.sig, SignalContext::New([&o, &con] { endAtOnce(o.rows.load(), con.err); }));
  CORVID_ASSIGN_OR_RETURN(config::Paths paths, config::Resolve());
  // The configuration store unseals its credentials with the secrets key,
  // so the key is opened first.
  CORVID_ASSIGN_OR_RETURN(o.sec, secrets::New(paths.DataDir));
  CORVID_ASSIGN_OR_RETURN(o.cfg, config::Store::Load(paths, o.sec));
  // An agent or another console may be running jobs on this home right
  // now: the tool leaves their rows alone, and ends as interrupted only
  // those whose process is surely gone (one killed outright, or one whose
  // end could not write them).
  CORVID_ASSIGN_OR_RETURN(o.hist, history::Store::OpenBeside(paths.DataDir + "/history.db", paths.LogDir));
  o.rows.store(o.hist.get());
  o.stop_flushing = o.sig->ctx().OnCancel([hist = o.hist.get()] { hist->StopFlushing(); });
  o.eng = engine::Engine::New(*o.cfg, o.sec, *o.hist, paths.ResticCache,
                              std::make_shared<cliBus>(con.out, con.terminal));
  o.give_up_notifications = o.sig->ctx().OnCancel([eng = o.eng.get()] { eng->GiveUpNotifications(); });
  o.svc = api::Service::New(*o.cfg, o.sec, *o.hist, *o.eng);
  // Signalled while it started: no command runs.
  if (auto e = o.sig->ctx().Err()) return Unexpected(*e);
  // A standard output whose reader has gone ends the command at once.
  const CancellableContext cmd = WithCancel(o.sig->ctx());
  if (con.end_writes_with) {
    con.end_writes_with(o.sig->ctx(),
                        [&con, end = cmd.cancel](const Error& lost) { outputFailed(con, lost, end); });
  }
  Env env{.ctx = cmd.ctx,
          .con = con,
          .paths = paths,
          .cfg = *o.cfg,
          .sec = o.sec,
          .hist = *o.hist,
          .eng = *o.eng,
          .svc = *o.svc,
          .now = {}};
  Result<void> done = Dispatch(Commands(), env, args);
  // A notification that a signal gave up never went out: the command's
  // work is not whole.
  if (o.close() && done) return Unexpected(ErrCancelled);
  return done;
}

}  // namespace

std::string_view UsageText() { return kUsage; }

Result<void> usage(Console& con) {
  (void)con.err.Write(kUsage);
  return Unexpected(ErrInvalidArguments);
}

Result<void> Dispatch(const std::vector<Command>& table, Env& env, const Words& words) {
  if (words.empty()) return usage(env.con);
  // Arguments become paths, program arguments and C calls, which end a text
  // at a NUL byte: such an argument is refused before any command sees it.
  for (size_t i = 0; i < words.size(); ++i) {
    if (base::HasNul(words[i])) return base::RefuseNul(Sprintf("argument %d", i + 1), words[i]);
  }
  for (const Command& c : table) {
    if (c.name != words[0]) continue;
    const Words rest(words.begin() + 1, words.end());
    if (!countFits(c, rest.size())) {
      if (c.usage.empty()) return usage(env.con);
      if (c.usage_on_err) {
        (void)env.con.err.Write(c.usage + "\n");
        return Unexpected(ErrInvalidArguments);
      }
      return Unexpected(Error(c.usage));
    }
    return c.run(env, rest);
  }
  return usage(env.con);
}

Result<void> ParseFlags(Console& con, base::FlagSet& fs, const Words& words) {
  if (auto r = fs.Parse(words); !r) {
    if (r.error().Is(base::ErrHelp)) {
      (void)con.err.Write(fs.Usage());
      return Unexpected(ErrFlagHelp);
    }
    (void)con.err.Write(shownLines(r.error().message()) + "\n" + fs.Usage());
    return Unexpected(ErrFlagUsage);
  }
  if (!fs.Args().empty()) return usage(con);
  return {};
}

Result<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (c == '\n') return Unexpected(Error("unexpected newline"));
    if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') break;
  }
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size()) return Unexpected(Error("unexpected EOF"));
  size_t end = i;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == i) return Unexpected(Error("expected integer"));
  // from_chars takes a minus sign but no plus sign.
  std::string_view digits = s.substr(start, end - start);
  if (digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) {
    return Unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", s.substr(start, end - start)));
  }
  (void)ptr;
  return v;
}

int Main(const Words& args, Console& con) {
  auto r = run(args, con);
  if (const std::optional<Error> lost = con.out_failure ? con.out_failure() : std::nullopt) {
    // `… | head`, head done: the end shell users expect, quiet.
    if (ErrnoOf(*lost) == EPIPE) return kStatusReaderGone;
    if (!cutShort(*lost)) {
      // Said when it happened (outputFailed). The command's own error adds
      // its line, unless it is what the failed write gave it (a table's
      // flush).
      if (r || r.error().Is(*lost)) return 1;
    } else if (r) {
      // Ctrl-C while a reader kept the output waiting: the command may have
      // gone on without counting it, but what it printed is not whole.
      (void)con.err.Write("error: " + shownLines(lost->message()) + "\n");
      return 1;
    }
  }
  if (r) return 0;
  if (r.error().Is(ErrFlagUsage)) return 2;
  if (r.error().Is(ErrFlagHelp)) return 0;
  // The text may carry names and paths from outside (a vault's folder from a
  // remote command, a system's message about it) and a tool's own lines
  // (restic's error output after its command): its lines stay lines, and
  // nothing in it can steer the terminal.
  (void)con.err.Write("error: " + shownLines(r.error().message()) + "\n");
  return 1;
}

}  // namespace corvid::cli
