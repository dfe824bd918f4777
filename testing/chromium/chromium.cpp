/*
 * Starts a browser process with a pipe in each direction and talks to it in JSON messages that
 * each end in a NUL byte. Launch spawns the process, starts a reader thread and attaches to a
 * fresh page; the page operations then go through call(), which writes a request and sleeps until
 * the reader has filed the reply under its id. The reader also counts load events and answers
 * dialogs. Replies, counters and the closed flag are shared under mu_ and announced through cv_,
 * while write_mu_ separately keeps outgoing messages whole.
 */
#include "testing/chromium/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"

extern char** environ;

namespace corvid::testkit {

namespace {

using Json = nlohmann::json;

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A descriptor moved above the standard ones and the two the browser
// expects, close-on-exec, so that dup2 onto 3 and 4 never meets itself.
int highFd(int fd) {
  // Takes the lowest free number from 10 up, so a pipe end that happened to be 3 becomes 10, for
  // example. A dup2 of 3 onto 3 would change nothing and leave close-on-exec set, and the browser
  // would start without its pipe.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

std::string HeadlessChromium::Program() {
  // The first path that can be executed wins, so the order is the preference.
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/lib/chromium/chromium"}) {
    if (executable(p)) return p;
  }
  return "";
}

Result<std::unique_ptr<HeadlessChromium>> HeadlessChromium::Launch(Options opts) {
  const std::string program = Program();
  if (program.empty()) return Unexpected(Error("chromium is not installed"));
  // From here on an early return runs the destructor, which copes with a half-built object: pid_
  // and both descriptors start at -1, and a reader that was never started is not joinable.
  std::unique_ptr<HeadlessChromium> b(new HeadlessChromium());
  b->opts_ = std::move(opts);

  int in[2];   // we write, the browser reads on 3
  int out[2];  // the browser writes on 4, we read
  // Close-on-exec keeps our ends out of the browser and of other programs the test starts. A stray
  // copy of a write end would keep the reading side from ever seeing end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
  // The first pipe does not belong to b yet, so it has to be closed by hand on this path.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
  }
  const int child_in = highFd(in[0]);
  const int child_out = highFd(out[1]);
  b->to_browser_ = in[1];
  b->from_browser_ = out[0];

  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + b->opts_.profile_dir + "/profile",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--mute-audio",
                                   "--hide-scrollbars",
                                   "--force-device-scale-factor=1",
                                   // Fewer processes: quicker to start on a busy machine.
                                   "--disable-site-isolation-trials",
                                   "--disable-features=Translate,MediaRouter,OptimizationHints",
                                   "--renderer-process-limit=1",
                                   Sprintf("--window-size=%d,%d", b->opts_.width, b->opts_.height)};
  // The sandbox refuses to run as root, as tests in containers often do;
  // without it the zygote process is not needed either.
  if (::geteuid() == 0) {
    args.emplace_back("--no-sandbox");
    args.emplace_back("--no-zygote");
  }
  args.emplace_back("about:blank");
  // The pointers lead into the strings of args, so this comes after the last argument was added
  // (growth could move them), and args must outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log = b->opts_.profile_dir + "/chromium.log";
  posix_spawn_file_actions_t fa;
  // The child carries these out in the order they are added: descriptor 1 must be the log before 2
  // is copied from it. dup2 leaves 3 and 4 without close-on-exec, so they survive into the
  // browser.
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, child_in, 3);
  posix_spawn_file_actions_adddup2(&fa, child_out, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new process group whose id is its own pid. kill()
  // relies on this to reach the helper processes too, without touching the test itself.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawn(&b->pid_, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(child_in);
  ::close(child_out);
  if (rc != 0) {
    // pid_ need not hold anything meaningful after a failed spawn; -1 makes kill() do nothing.
    b->pid_ = -1;
    // posix_spawn returns the error number instead of setting errno, hence rc here.
    return Unexpected(Errorf("start %s: %s", program, std::strerror(rc)));
  }
  // Must run before the first call(), since only this thread delivers replies.
  b->reader_ = std::thread([raw = b.get()] { raw->readLoop(); });

  // The first answers come only once the browser is up: they wait up to
  // the launch limit.
  const auto limit = std::max(b->opts_.launch_timeout, b->opts_.timeout);
  // Sent to the browser itself, as there is no page session yet. The limit is the larger of the
  // two options: with the defaults 120000 ms, not 20000.
  CORVID_ASSIGN_OR_RETURN(Json target, b->call("Target.createTarget", {{"url", "about:blank"}}, false, limit));
  CORVID_ASSIGN_OR_RETURN(Json attached, b->call("Target.attachToTarget",
                                                 {{"targetId", target.value("targetId", "")}, {"flatten", true}},
                                                 false, limit));
  // Every later page call carries this id; in flat mode it sits in the message beside id and
  // method.
  b->session_ = attached.value("sessionId", "");
  if (b->session_.empty()) return Unexpected(Error("chromium: no page session"));
  // Without this the browser sends no page events, so Navigate would wait in vain and dialogs
  // would go unanswered.
  CORVID_TRY(b->call("Page.enable", Json::object(), true, limit));
  CORVID_TRY(b->call("Runtime.enable", Json::object(), true, limit));
  // Fixes the viewport at the requested size with one image pixel per CSS pixel, whatever the
  // window itself measures.
  CORVID_TRY(b->call("Emulation.setDeviceMetricsOverride",
                     {{"width", b->opts_.width}, {"height", b->opts_.height}, {"deviceScaleFactor", 1}, {"mobile", false}},
                     true, limit));
  return b;
}

HeadlessChromium::~HeadlessChromium() {
  // The order matters: the browser's end closes the pipe and wakes the reader, stop_ ends it
  // within a poll interval otherwise, and the descriptors are closed only after the join because
  // the reader uses both.
  kill();
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

void HeadlessChromium::kill() {
  // Also guards the negation below: with pid_ at -1 the signal would go to process 1, and with 0
  // to our own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void HeadlessChromium::readLoop() {
  std::string buf;
  char chunk[65536];
  while (!stop_) {
    pollfd p{from_browser_, POLLIN, 0};
    // Wakes at least every 100 ms so that stop_ is noticed even when the browser is silent.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t end;
    // One read may hold several messages or part of one. After {"id":1}, a NUL and {"me, the first
    // is handled and {"me stays in buf until the rest arrives.
    while ((end = buf.find('\0')) != std::string::npos) {
      // With exceptions off, text that does not parse gives a discarded value, which the object
      // check below skips.
      Json msg = Json::parse(buf.substr(0, end), nullptr, false);
      buf.erase(0, end + 1);
      if (!msg.is_object()) continue;
      if (msg.contains("id")) {
        if (!msg["id"].is_number_integer()) continue;
        const int id = msg["id"].get<int>();
        std::lock_guard lock(mu_);
        replies_[id] = std::move(msg);
        cv_.notify_all();
        continue;
      }
      const std::string method = msg.value("method", "");
      if (method == "Page.loadEventFired") {
        std::lock_guard lock(mu_);
        ++loads_;
        cv_.notify_all();
      } else if (method == "Page.javascriptDialogOpening") {
        {
          // The inner block releases mu_ before the answer is written, so a slow pipe does not
          // hold up threads waiting for replies.
          std::lock_guard lock(mu_);
          dialogs_.push_back(msg["params"].value("message", ""));
        }
        // Answered here without waiting for the reply: the reader is the
        // one that would deliver it.
        Json answer = {{"id", -1}, {"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", true}}}};
        if (msg.contains("sessionId")) answer["sessionId"] = msg["sessionId"];
        (void)send(answer);
      }
    }
  }
  std::lock_guard lock(mu_);
  // Set under mu_ so that a waiter cannot miss it between its check and its sleep; pending calls
  // then fail at once instead of running to their limit.
  closed_ = true;
  cv_.notify_all();
}

Result<void> HeadlessChromium::send(const Json& msg) {
  // dump() escapes control characters inside strings, so the only NUL in the text is the one that
  // ends it.
  const std::string text = msg.dump() + std::string(1, '\0');
  // Test threads and the reader both write here. A message may take several writes, and another
  // one must not land between them.
  std::lock_guard lock(write_mu_);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(Errorf("chromium: write: %s", std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<Json> HeadlessChromium::Call(const std::string& method, Json params, bool on_page) {
  return call(method, std::move(params), on_page, opts_.timeout);
}

std::string HeadlessChromium::exitNote() {
  if (pid_ <= 0) return "";
  // Zeroed because with WNOHANG a child that still runs is told by si_pid being 0.
  siginfo_t info{};
  // WNOWAIT: looked at, not reaped; kill() still ends the group and reaps.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return " (the browser still runs)";
  }
  if (info.si_code == CLD_EXITED) return Sprintf(" (the browser exited with status %d)", info.si_status);
  return Sprintf(" (the browser was killed by signal %d)", info.si_status);
}

Result<Json> HeadlessChromium::call(const std::string& method, Json params, bool on_page,
                                    std::chrono::milliseconds limit) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  Json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (on_page) msg["sessionId"] = session_;
  CORVID_TRY(send(msg));
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a reply that arrived between send and this line is
  // found.
  if (!cv_.wait_for(lock, limit, [&] { return closed_ || replies_.count(id) > 0; })) {
    lock.unlock();
    return Unexpected(Errorf("chromium: %s: no reply within %d ms%s", method, static_cast<int>(limit.count()),
                             exitNote()));
  }
  auto it = replies_.find(id);
  // The map decides, not closed_: a reply that came in just before the pipe closed is still
  // returned.
  if (it == replies_.end()) {
    lock.unlock();
    return Unexpected(Errorf("chromium: %s: browser closed the pipe%s", method, exitNote()));
  }
  Json reply = std::move(it->second);
  replies_.erase(it);
  if (reply.contains("error")) return Unexpected(Errorf("chromium: %s: %s", method, reply["error"].dump()));
  return reply.value("result", Json::object());
}

// Affects only documents created afterwards, so it belongs before Navigate.
Result<void> HeadlessChromium::AddInitScript(const std::string& source) {
  CORVID_ASSIGN_OR_RETURN(Json r, Call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}));
  (void)r;
  return {};
}

Result<void> HeadlessChromium::Navigate(const std::string& url) {
  int before;
  {
    std::lock_guard lock(mu_);
    // Taken before the request, since the load event may overtake the reply. If loads_ is 1 here,
    // the wait below ends at 2.
    before = loads_;
  }
  CORVID_ASSIGN_OR_RETURN(Json r, Call("Page.navigate", {{"url", url}}));
  if (r.contains("errorText")) return Unexpected(Errorf("chromium: navigate %s: %s", url, r["errorText"].dump()));
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, opts_.timeout, [&] { return closed_ || loads_ > before; }) || closed_) {
    return Unexpected(Errorf("chromium: %s did not load", url));
  }
  return {};
}

Result<Json> HeadlessChromium::Eval(const std::string& expression) {
  CORVID_ASSIGN_OR_RETURN(
      Json r, Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}));
  if (r.contains("exceptionDetails")) {
    return Unexpected(Errorf("chromium: %s: %s", expression, r["exceptionDetails"].dump()));
  }
  // An expression that yields undefined comes back without a value and becomes null here.
  return r["result"].value("value", Json());
}

Result<void> HeadlessChromium::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  Json last;
  for (;;) {
    auto v = Eval(expression);
    // Only the boolean true counts; 1 or a non-empty string keeps polling. A failed Eval is
    // retried too, so the expression may throw while the page is still being built.
    if (v && *v == true) return {};
    if (v) last = *v;
    // Checked after a try, so the expression is evaluated at least once even with a timeout of
    // zero.
    if (std::chrono::steady_clock::now() > until) {
      return Unexpected(Errorf("chromium: waited in vain for %s (last %s)", expression,
                               v ? last.dump() : v.error().message()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<void> HeadlessChromium::Click(const std::string& selector) {
  // Dumping the selector as JSON yields a quoted, escaped script literal, so a[href="/x"] keeps
  // its quotes. The rectangle is read after scrolling because the mouse events take viewport
  // coordinates: left 100 and width 40 give x 120. The click reaches whatever lies on top at that
  // point.
  const std::string expr = "(() => { const e = document.querySelector(" + Json(selector).dump() +
                           "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                           " const r = e.getBoundingClientRect();"
                           " return [r.left + r.width / 2, r.top + r.height / 2]; })()";
  CORVID_ASSIGN_OR_RETURN(Json at, Eval(expr));
  if (!at.is_array()) return Unexpected(Errorf("chromium: no element %s", selector));
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    CORVID_ASSIGN_OR_RETURN(Json r, Call("Input.dispatchMouseEvent", {{"type", type},
                                                                      {"x", at[0]},
                                                                      {"y", at[1]},
                                                                      {"button", "left"},
                                                                      {"clickCount", 1}}));
    (void)r;
  }
  return {};
}

Result<void> HeadlessChromium::Type(const std::string& selector, const std::string& text) {
  // insertText has no target of its own and goes to whatever has the focus, so the element is
  // focused first. Text already there is not cleared, and no key events are sent.
  CORVID_ASSIGN_OR_RETURN(Json found, Eval("(() => { const e = document.querySelector(" + Json(selector).dump() +
                                           "); if (!e) return false; e.focus(); return true; })()"));
  if (found != true) return Unexpected(Errorf("chromium: no element %s", selector));
  CORVID_ASSIGN_OR_RETURN(Json r, Call("Input.insertText", {{"text", text}}));
  (void)r;
  return {};
}

Result<void> HeadlessChromium::Press(const std::string& key) {
  // Goes to the focused element. The same string serves as key and code, which suits names equal
  // in both, such as Enter or Tab.
  Json down = {{"type", "keyDown"}, {"key", key}, {"code", key}};
  if (key == "Enter") {
    down["windowsVirtualKeyCode"] = 13;
    // The text makes the key press produce a character, which a page needs to treat Enter as a
    // line break or form submission.
    down["text"] = "\r";
  }
  CORVID_ASSIGN_OR_RETURN(Json r1, Call("Input.dispatchKeyEvent", down));
  Json up = {{"type", "keyUp"}, {"key", key}, {"code", key}};
  if (key == "Enter") up["windowsVirtualKeyCode"] = 13;
  CORVID_ASSIGN_OR_RETURN(Json r2, Call("Input.dispatchKeyEvent", up));
  (void)r1;
  (void)r2;
  return {};
}

Result<std::string> HeadlessChromium::Screenshot() {
  CORVID_ASSIGN_OR_RETURN(Json r, Call("Page.captureScreenshot", {{"format", "png"}}));
  // The image travels as base64 inside the JSON reply.
  return base::Base64Decode(r.value("data", ""));
}

std::vector<std::string> HeadlessChromium::Dialogs() const {
  // The reader may be appending at this moment, so a copy is made under the lock.
  std::lock_guard lock(mu_);
  return dialogs_;
}

}  // namespace corvid::testkit
