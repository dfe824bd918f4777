#include "restic/client.h"

#include <algorithm>
#include <string>

#include "sys/process.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvid::restic {

namespace {

constexpr size_t kStderrTail = 8192;
// A stderr line longer than this is not JSON worth reading; it goes to the
// error tail as it is.
constexpr size_t kMaxStderrJsonLine = 64 * 1024;

// The first decode of every JSON line.
struct envelope {
  std::string MessageType;
  static constexpr auto JsonFields() { return std::tuple(json::Field("message_type", &envelope::MessageType)); }
};

// restic's last word on a failed run ("Fatal: ...").
struct exitError {
  std::string Message;
  static constexpr auto JsonFields() { return std::tuple(json::Field("message", &exitError::Message)); }
};

// The progress keys of "restore" status messages.
struct restoreProgress {
  uint64_t FilesRestored = 0;
  uint64_t BytesRestored = 0;
  static constexpr auto JsonFields() {
    using S = restoreProgress;
    return std::tuple(json::Field("files_restored", &S::FilesRestored),
                      json::Field("bytes_restored", &S::BytesRestored));
  }
};

bool HasKey(const json::Value& v, std::string_view key) {
  if (v.type != json::Value::Type::kObject) return false;
  return std::find(v.keys.begin(), v.keys.end(), key) != v.keys.end();
}


// Copies restic's standard error, as it arrives, into the job's logs, and
// keeps its last 8192 bytes (from a character on) for error texts. restic 0.18 writes its JSON
// "error" and "exit_error" messages there: those lines are handed to the
// hook, and in the kept tail they read as their message rather than JSON.
class StderrSink : public Writer {
 public:
  StderrSink(Writer* log, Writer* raw, std::function<void(const json::Value&)> on_json)
      : log_(log), raw_(raw), on_json_(std::move(on_json)) {}

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
      // One line (or the start of one) per write: the job logs take each
      // write as one record. Log failures must not stop the copying: restic
      // would block.
      if (log_ != nullptr) (void)log_->Write(piece);
      if (raw_ != nullptr) (void)raw_->Write(piece);
      Append(piece);
      if (nl == std::string_view::npos) break;
      EndLine();
      data.remove_prefix(nl + 1);
    }
    return {};
  }

  // The last line when it had no line break.
  void Flush() {
    if (!pending_.empty() || passthrough_) EndLine();
  }

  // The kept tail; when more came, it starts on a character: the rest of
  // one that the cut went through is left out.
  std::string Tail() const {
    const std::string text = tail_.str();
    const std::string_view tail = kept_ > kStderrTail ? Utf8AfterCut(text) : std::string_view(text);
    return std::string(base::TrimSpace(tail));
  }

 private:
  void Keep(std::string_view text) {
    kept_ += text.size();
    (void)tail_.Write(text);
  }

  void Append(std::string_view piece) {
    if (passthrough_) {
      Keep(piece);
      return;
    }
    pending_.append(piece);
    if (pending_.size() > kMaxStderrJsonLine) {
      Keep(pending_);
      pending_.clear();
      passthrough_ = true;
    }
  }

  void EndLine() {
    if (passthrough_) {
      passthrough_ = false;
      return;
    }
    std::string_view line = pending_;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string rendered;
    bool is_json = false;
    if (!line.empty() && line.front() == '{') {
      if (auto v = json::Parse(line); v && v->type == json::Value::Type::kObject) {
        is_json = true;
        std::string type = messageType(*v);
        if (type == "exit_error") {
          exitError ee;
          (void)json::DecodeValue(*v, ee);
          rendered = std::string(base::TrimSpace(ee.Message)) + "\n";
        } else if (type == "error") {
          ErrorEvent ev;
          (void)json::DecodeValue(*v, ev);
          rendered = "error: " + ev.Error.Message + "\n";
        } else {
          rendered = pending_;
        }
        if (on_json_) on_json_(*v);
      }
    }
    Keep(is_json ? std::string_view(rendered) : std::string_view(pending_));
    pending_.clear();
  }

  Writer* log_;
  Writer* raw_;
  std::function<void(const json::Value&)> on_json_;
  TailBuffer tail_{kStderrTail};
  uint64_t kept_ = 0;  // bytes written to tail_ in all
  std::string pending_;
  bool passthrough_ = false;
};

}  // namespace

std::string messageType(const json::Value& msg) {
  envelope env;
  if (!json::DecodeValue(msg, env)) return {};
  return env.MessageType;
}

std::string CmdError::Message() const {
  std::string s = Sprintf("restic %s failed (exit %d)", base::Join(Args, " "), ExitCode);
  if (Err) s += ": " + Err->message();
  if (!Stderr.empty()) s += "\n" + Stderr;
  return s;
}

corvid::Error NewCmdError(std::vector<std::string> args, int exit_code, std::string stderr_text) {
  auto detail = std::make_shared<CmdError>();
  detail->Args = std::move(args);
  detail->ExitCode = exit_code;
  detail->Stderr = std::move(stderr_text);
  detail->Err = mapExitCode(exit_code);
  std::string msg = detail->Message();
  std::optional<corvid::Error> cause = detail->Err;
  return corvid::Error(std::move(msg), cause, std::move(detail));
}

std::optional<Error> mapExitCode(int code) {
  switch (code) {
    case 0: return std::nullopt;
    case 3: return ErrWarnings;
    case 10: return ErrRepoNotExist;
    case 11: return ErrRepoLocked;
    case 12: return ErrWrongPassword;
    default: return Errorf("exit code %d", code);
  }
}

bool IsTransient(const std::optional<Error>& err) { return err && IsTransient(*err); }

bool IsTransient(const Error& err) {
  if (err.Is(ErrWrongPassword) || err.Is(ErrRepoNotExist) || err.Is(ErrWarnings)) return false;
  const std::string text = base::ToLowerAscii(err.message());
  // A changed or unknown host key or certificate is no passing trouble;
  // ssh reports some of these only as "Host key verification failed".
  if (text.find("fingerprint") != std::string::npos ||
      text.find("host key verification failed") != std::string::npos ||
      text.find("remote host identification has changed") != std::string::npos) {
    return false;
  }
  static const char* const kPieces[] = {
      "connection refused", "connection reset", "broken pipe", "i/o timeout", "timed out",
      "tls handshake timeout", "no route to host", "network is unreachable", "host is down",
      "temporary failure in name resolution", "no such host", "unexpected eof", "connection closed",
      "server misbehaving", "503", "500 internal", "502 bad gateway", "504 gateway", "slowdown",
      "serviceunavailable", "service unavailable", "requesttimeout", "request timeout",
      "please reduce your request rate", "dial tcp", "read: connection", "write: connection", "reset by peer",
  };
  for (const char* piece : kPieces) {
    if (text.find(piece) != std::string::npos) return true;
  }
  return false;
}

Result<Client> NewClient(const std::string& restic_path, const std::string& cache_dir) {
  return NewClient(Context::Background(), restic_path, cache_dir);
}

Result<Client> NewClient(const Context& ctx, const std::string& restic_path, const std::string& cache_dir) {
  auto bin = FindBinary(restic_path);
  if (!bin) {
    bin = extractEmbedded(cache_dir, bin.error());
    if (!bin) return Unexpected(bin.error());
  }
  CORVID_TRY(ProcessVersionCache().Check(ctx, *bin));
  Client c;
  c.Bin = *bin;
  c.CacheDir = cache_dir;
  return c;
}

std::vector<std::string> Client::environment(const Repo& repo) const {
  // restic prefers a password file or command over RESTIC_PASSWORD and
  // refuses a repository file next to RESTIC_REPOSITORY; none of ours may
  // be overridden from outside.
  std::vector<std::string> env = sys::WithoutEnv(
      sys::Environ(), {"RESTIC_PASSWORD_FILE", "RESTIC_PASSWORD_COMMAND", "RESTIC_REPOSITORY_FILE"});
  env.push_back("RESTIC_REPOSITORY=" + repo.Location);
  env.push_back("RESTIC_PASSWORD=" + repo.Password.str());
  if (!CacheDir.empty()) env.push_back("RESTIC_CACHE_DIR=" + CacheDir);
  if (MaxCPUs > 0) env.push_back("GOMAXPROCS=" + std::to_string(MaxCPUs));
  // With --json restic writes its status about 60 times a second, and
  // runEvents passes on one per StatusInterval: reading, logging and parsing
  // the rest only costs CPU. Twice that rate keeps the events passed on as
  // frequent as before. An operator's own setting stays.
  auto is_fps = [](const std::string& e) { return e.rfind("RESTIC_PROGRESS_FPS=", 0) == 0; };
  if (std::none_of(env.begin(), env.end(), is_fps)) {
    const auto ms = std::max<int64_t>(1, options_.StatusInterval.count());
    env.push_back("RESTIC_PROGRESS_FPS=" + std::to_string(std::clamp<int64_t>(2000 / ms, 1, 60)));
  }
  for (const auto& e : repo.Env) env.push_back(e);
  // restic keeps the FIRST of two entries with one name; ours must win.
  return sys::DedupEnv(env);
}

void Client::writeLogLine(Writer* a, Writer* b, const std::string& line) {
  std::string text = line + "\n";
  if (a != nullptr) (void)a->Write(text);
  if (b != nullptr) (void)b->Write(text);
}

Result<void> Client::run(const Context& ctx, const Repo& repo, const std::vector<std::string>& args) {
  return runOpt(ctx, repo, args, nullptr, true);
}

Result<void> Client::runOpt(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                            const LineCallback& on_line, bool copy) {
  return runWith(ctx, repo, args, on_line, copy, nullptr);
}

Result<void> Client::runWith(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                             const LineCallback& on_line, bool copy,
                             const std::function<void(const json::Value&)>& on_stderr_json, Reader* stdin) {
  std::vector<std::string> argv = {"--json", "--retry-lock=2m"};
  if (RateLimitKB > 0) {
    argv.push_back("--limit-upload=" + std::to_string(RateLimitKB));
    argv.push_back("--limit-download=" + std::to_string(RateLimitKB));
  }
  argv.insert(argv.end(), repo.Options.begin(), repo.Options.end());
  argv.insert(argv.end(), args.begin(), args.end());

  StderrSink sink(LogWriter, RawLogWriter, on_stderr_json);
  sys::Command cmd{.path = Bin,
                   .args = std::move(argv),
                   .env = environment(repo),
                   .stdin_reader = stdin,
                   .stdout_pipe = true,
                   .stderr_pipe = true,
                   .kill_grace = options_.KillGrace};
  auto proc = sys::Process::Start(ctx, std::move(cmd));
  if (!proc) return Unexpected(Errorf("starting restic: %w", proc.error()));

  std::string with_newline;
  auto read = sys::PumpOutput(**proc, {.max_line = options_.MaxLineBytes,
                                       .stdout_line =
                                           [&](std::string_view line) {
                                             if ((copy && LogWriter != nullptr) || RawLogWriter != nullptr) {
                                               with_newline.assign(line);
                                               with_newline += '\n';
                                               if (copy && LogWriter != nullptr) (void)LogWriter->Write(with_newline);
                                               if (RawLogWriter != nullptr) (void)RawLogWriter->Write(with_newline);
                                             }
                                             if (on_line && !line.empty()) on_line(line);
                                           },
                                       .stderr_data = [&](std::string_view data) { (void)sink.Write(data); }});
  auto status = (*proc)->Wait();
  sink.Flush();

  if (auto e = ctx.Err()) return Unexpected(*e);
  // A failed producer stopped restic: its own error is the cause, not
  // restic's exit by the signal.
  if (auto e = (*proc)->StdinError()) return Unexpected(*e);
  if (!read) return Unexpected(Errorf("reading restic output: %w", read.error()));
  if (!status) return Unexpected(status.error());
  if (!status->ok()) return Unexpected(NewCmdError(args, status->signaled ? -1 : status->code, sink.Tail()));
  return {};
}

Result<void> Client::runEvents(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                               const StatusCallback& on_status, const ErrorCallback& on_error,
                               const SummaryDecoder* summary, Reader* stdin) {
  std::optional<Clock::time_point> last_status;
  bool summary_seen = false;

  auto handle = [&](const json::Value& msg) {
    std::string type = messageType(msg);
    if (type == "status") {
      if (!on_status) return;
      StatusEvent ev;
      if (!json::DecodeValue(msg, ev)) return;
      if (!HasKey(msg, "files_done") || !HasKey(msg, "bytes_done")) {
        restoreProgress rp;
        if (json::DecodeValue(msg, rp)) {
          if (!HasKey(msg, "files_done")) ev.FilesDone = rp.FilesRestored;
          if (!HasKey(msg, "bytes_done")) ev.BytesDone = rp.BytesRestored;
        }
      }
      auto now = Clock::now();
      if (ev.PercentDone < 1 && last_status && now - *last_status < options_.StatusInterval) return;
      last_status = now;
      on_status(ev);
    } else if (type == "summary") {
      if (summary != nullptr && *summary && (*summary)(msg)) summary_seen = true;
    } else if (type == "error") {
      ErrorEvent ev;
      if (!json::DecodeValue(msg, ev)) return;
      std::string place = ev.During;
      if (!ev.Item.empty()) place += " " + ev.Item;
      LogLine("  ! Fehler bei %s: %s", base::TrimSpace(place), ev.Error.Message);
      if (on_error) on_error(ev.Error.Message, ev.During, ev.Item);
    }
  };

  auto r = runWith(
      ctx, repo, args,
      [&](std::string_view line) {
        auto msg = json::Parse(line);
        if (!msg) return;  // plain text between the messages
        handle(*msg);
      },
      false, handle, stdin);
  if (!r) return r;
  if (summary != nullptr && *summary && !summary_seen) {
    return Unexpected(Error("restic finished without a summary message"));
  }
  return {};
}

Result<void> Client::collectJSON(const Context& ctx, const Repo& repo, const std::vector<std::string>& args,
                                 const std::function<bool(const json::Value&)>& decode, bool empty_ok) {
  std::vector<std::string> lines;
  CORVID_TRY(runWith(ctx, repo, args, [&](std::string_view line) { lines.emplace_back(line); }, false, nullptr));
  bool any = false;
  for (const auto& l : lines) any = any || !base::TrimSpace(l).empty();
  if (!any && empty_ok) return {};
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view text = base::TrimSpace(*it);
    if (text.empty()) continue;
    auto v = json::Parse(text);
    if (v && decode(*v)) return {};
  }
  return Unexpected(Errorf("restic %s produced no valid JSON output", args.empty() ? std::string() : args[0]));
}

}  // namespace corvid::restic
