/*
 * Runs one Dovecot server per process for IMAP tests and manages its accounts and mailboxes
 * through doveadm. The first call of Shared builds a temporary folder with certificates, a
 * password file and a configuration, starts the server and waits for its greeting; later calls
 * return the same object or the stored reason. The process, folder and ports belong to one State
 * held in a global, and ending that State stops the server. NewUser only hands out accounts
 * written before the start, while the mailbox methods each run a doveadm process against the same
 * configuration.
 */
#include "testing/dovecot/dovecot.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "net/net.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/scripted_server.h"

namespace corvid::testkit {

// Owns everything the running server needs. Start fills it step by step, so an early error return
// destroys a half-filled State and removes what was created so far.
struct Dovecot::State {
  std::string dir;
  std::string conf;
  std::string users;
  std::string doveadm;
  int imap_port = 0;
  int imaps_port = 0;
  TestPki pki;
  sys::File log;
  std::unique_ptr<sys::Process> proc;
  std::mutex mu;
  // Last account number handed out, per kind: index 0 for ordinary passwords, 1 for the tricky
  // one. Guarded by mu.
  int next_user[2] = {0, 0};

  // The server is ended and waited for before its folder is deleted, so it no longer writes there
  // during the removal. proc and dir are still empty if Start failed early.
  ~State() {
    if (proc) {
      proc->Terminate();
      (void)proc->Wait();
    }
    (void)log.Close();
    if (!dir.empty()) (void)sys::RemoveAll(dir);
  }
};

namespace {

// Accounts per kind, so the password file holds 400 lines.
constexpr int kPoolSize = 200;

// Start and NewUser both derive names and passwords from these two functions, so a number always
// gives the login that is in the password file.
std::string PoolUser(bool tricky, int n) { return Sprintf("%s%d", tricky ? "tricky" : "user", n); }
std::string PoolPassword(bool tricky, int n) {
  return tricky ? std::string(Dovecot::kTrickyPassword) : Sprintf("pw-%d-secret", n);
}

// Guards the three globals below. The two pointers are never deleted, so no static destructor
// stops the server at exit; TearDown or StopShared must do it.
std::mutex g_mu;
std::unique_ptr<Dovecot::State>* g_state = new std::unique_ptr<Dovecot::State>();
std::string* g_failure = new std::string();
bool g_tried = false;

class StopDovecot : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(g_mu);
    g_state->reset();
  }
};
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new StopDovecot());

// Needs the folder, certificates, users path and both ports already set in st. The doubled percent
// sign leaves %u in the file, which Dovecot replaces with the user name, so user1 gets the home
// mail/user1 in the folder.
std::string Config(const Dovecot::State& st) {
  const std::string& t = st.dir;
  return Sprintf(R"(base_dir = %s/run
state_dir = %s/state
log_path = %s/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <%s
ssl_key = <%s
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = plain login
first_valid_uid = 1
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%%u %s
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=%s/mail/%%u
}
namespace inbox {
  inbox = yes
  separator = /
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = %d
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %d
    ssl = yes
  }
}
service anvil {
  chroot =
  # No growing delay for logins after a failed one: tests fail on purpose.
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
)",
                 t, t, t, st.pki.cert_file, st.pki.key_file, st.users, t, st.imap_port, st.imaps_port);
}

// Waits until the server answers on port with its greeting.
Result<void> WaitForGreeting(int port, const std::string& log) {
  auto deadline = Clock::now() + std::chrono::seconds(60);  // a ceiling: a busy machine starts it slowly
  for (;;) {
    auto conn = net::Dial(Context::Background(), "127.0.0.1", port, std::chrono::seconds(2));
    if (conn) {
      conn->SetDeadline(Clock::now() + std::chrono::seconds(5));
      // An accepted connection is not enough: only a line that begins with "* OK" counts, anything
      // else leads to another try.
      auto line = ReadLineFrom(*conn);
      if (line && line->rfind("* OK", 0) == 0) return {};
    }
    // Checked after each attempt, so a try that begins just before the limit may still succeed.
    if (Clock::now() > deadline) {
      auto text = sys::ReadFile(log);
      return Unexpected(Errorf("dovecot did not start on port %d: %s", port, text ? *text : std::string()));
    }
    ::usleep(100 * 1000);
  }
}

Result<std::unique_ptr<Dovecot::State>> Start() {
  if (::geteuid() != 0) return Unexpected(Error("Dovecot tests need root"));
  auto dovecot = sys::LookPath("dovecot");
  if (!dovecot && sys::PathExists("/usr/sbin/dovecot")) dovecot = std::string("/usr/sbin/dovecot");
  auto doveadm = sys::LookPath("doveadm");
  if (!doveadm && sys::PathExists("/usr/bin/doveadm")) doveadm = std::string("/usr/bin/doveadm");
  if (!dovecot || !doveadm) return Unexpected(Error("Dovecot is not installed (dovecot-imapd)"));

  auto st = std::make_unique<Dovecot::State>();
  CORVID_ASSIGN_OR_RETURN(st->dir, sys::MkdirTemp("", "corvid-dovecot-"));
  // The IMAP processes run as nobody and must reach the mail folders.
  if (::chmod(st->dir.c_str(), 0755) != 0) return Unexpected(SysError("chmod", st->dir, errno));
  for (const char* sub : {"run", "state", "pki"}) CORVID_TRY(sys::MkdirAll(st->dir + "/" + sub, 0755));
  CORVID_TRY(sys::MkdirAll(st->dir + "/mail", 0755));
  // The mail processes create each user's home here as nobody, hence write access for everyone;
  // chmod is not narrowed by the umask.
  if (::chmod((st->dir + "/mail").c_str(), 0777) != 0) return Unexpected(SysError("chmod", st->dir, errno));
  CORVID_ASSIGN_OR_RETURN(st->pki, MakeTestPki(st->dir + "/pki"));
  st->users = st->dir + "/users";
  std::string users;
  for (bool tricky : {false, true}) {
    // Gives lines such as user1:{PLAIN}pw-1-secret. A colon separates the fields, so no password
    // may contain one.
    for (int n = 1; n <= kPoolSize; ++n) users += PoolUser(tricky, n) + ":{PLAIN}" + PoolPassword(tricky, n) + "\n";
  }
  CORVID_TRY(sys::WriteFile(st->users, users, 0644));
  st->doveadm = *doveadm;
  CORVID_ASSIGN_OR_RETURN(st->imap_port, UnusedPort());
  CORVID_ASSIGN_OR_RETURN(st->imaps_port, UnusedPort());
  st->conf = st->dir + "/dovecot.conf";
  CORVID_TRY(sys::WriteFile(st->conf, Config(*st), 0644));

  CORVID_ASSIGN_OR_RETURN(st->log, sys::File::Create(st->dir + "/server.log", 0644));
  // -F keeps Dovecot in the foreground, so the process held in proc is the server itself and
  // Terminate reaches it.
  sys::Command cmd{.path = *dovecot, .args = {"-F", "-c", st->conf}};
  cmd.stdout_writer = &st->log;
  cmd.stderr_writer = &st->log;
  CORVID_ASSIGN_OR_RETURN(st->proc, sys::Process::Start(Context::Background(), std::move(cmd)));
  CORVID_TRY(WaitForGreeting(st->imap_port, st->dir + "/dovecot.log"));
  // The TLS port is opened by the same listener process as the plain one.
  CORVID_TRY(net::Dial(Context::Background(), "127.0.0.1", st->imaps_port, std::chrono::seconds(5)));
  return st;
}

}  // namespace

Dovecot* Dovecot::Shared(std::string* why) {
  static Dovecot* shared = nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_tried) {
    // Set before the attempt, so a failed start is not repeated for every test.
    g_tried = true;
    auto st = Start();
    if (st) {
      *g_state = std::move(*st);
      shared = new Dovecot(g_state->get());
    } else {
      *g_failure = st.error().message();
    }
  }
  // After a stop, shared is still set but the State is gone; the empty failure text then selects
  // the "stopped" message.
  if (shared == nullptr || !*g_state) {
    if (why != nullptr) *why = g_failure->empty() ? "Dovecot was stopped" : *g_failure;
    return nullptr;
  }
  return shared;
}

// Pointers returned by Shared earlier still refer to the destroyed State and must not be used
// after this.
void Dovecot::StopShared() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state->reset();
}

int Dovecot::imap_port() const { return st_->imap_port; }
int Dovecot::imaps_port() const { return st_->imaps_port; }
const TestPki& Dovecot::pki() const { return st_->pki; }

Result<DovecotUser> Dovecot::NewUser(bool tricky_password) {
  std::lock_guard<std::mutex> lock(st_->mu);
  // The two kinds count separately: the first ordinary call turns 0 into 1 and returns user1, the
  // first tricky one tricky1. Numbers are never reused.
  int& next = st_->next_user[tricky_password ? 1 : 0];
  if (next >= kPoolSize) return Unexpected(Errorf("dovecot: all %d accounts are taken", kPoolSize));
  ++next;
  return DovecotUser{PoolUser(tricky_password, next), PoolPassword(tricky_password, next)};
}

Result<std::string> Dovecot::Doveadm(const std::vector<std::string>& args, std::string_view input) const {
  sys::Command cmd{.path = st_->doveadm, .args = {"-c", st_->conf}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  StringReader in{std::string(input)};
  cmd.stdin_reader = &in;
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
  CORVID_ASSIGN_OR_RETURN(sys::Output out, sys::RunCapture(ctx.ctx, std::move(cmd)));
  if (!out.status.ok()) {
    return Unexpected(Errorf("doveadm %v: %s: %s", args, out.status.String(), out.err));
  }
  return out.out;
}

Result<void> Dovecot::CreateMailbox(const std::string& user, const std::string& mailbox) const {
  CORVID_TRY(Doveadm({"mailbox", "create", "-u", user, mailbox}));
  return {};
}

Result<void> Dovecot::Save(const std::string& user, const std::string& mailbox, std::string_view message) const {
  CORVID_TRY(Doveadm({"save", "-u", user, "-m", mailbox}, message));
  return {};
}

Result<int64_t> Dovecot::MessageCount(const std::string& user, const std::string& mailbox) const {
  CORVID_ASSIGN_OR_RETURN(std::string out, Doveadm({"-f", "flow", "mailbox", "status", "-u", user, "messages", mailbox}));
  // The flow format prints key=value pairs. "messages=" has 9 characters, so "messages=12" is
  // parsed from the 12 on, and stoll stops at the line end.
  size_t eq = out.rfind("messages=");
  if (eq == std::string::npos) return Unexpected(Errorf("doveadm: unexpected status output %q", out));
  return std::stoll(out.substr(eq + 9));
}

Result<std::vector<std::string>> Dovecot::Mailboxes(const std::string& user) const {
  CORVID_ASSIGN_OR_RETURN(std::string out, Doveadm({"mailbox", "list", "-u", user}));
  std::vector<std::string> names;
  for (const auto& line : base::Split(out, "\n")) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

}  // namespace corvid::testkit
