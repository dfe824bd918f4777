// OpenSSH's sshd on 127.0.0.1 for SFTP vault tests, started once per test
// program on first use and stopped when the program ends. It serves sftp to
// the user running the tests with one generated client key, and offers two
// more host keys that it does not use (for pinning mismatches).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "model/vault.h"
#include "net/net.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

class SshServer {
 public:
  // nullptr when sshd cannot run here; why then says what is missing.
  static SshServer* Shared(std::string* why) {
    static std::string reason;
    static std::unique_ptr<SshServer> server = [] {
      auto s = std::unique_ptr<SshServer>(new SshServer());
      reason = s->start();
      return reason.empty() ? std::move(s) : nullptr;
    }();
    *why = reason;
    return server.get();
  }

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  std::string ClientKey() const { return sys::ReadFile(dir_.Join("client_key")).value_or(""); }
  // The file that holds it, for OpenSSH's own clients (ssh -i, sshfs).
  std::string ClientKeyFile() const { return dir_.Join("client_key"); }
  // "type base64" of the host key, for pinning.
  std::string HostKey() const { return publicKey("host_key.pub"); }
  // Another key of the server's type, and a key of a type it has not.
  std::string OtherHostKey() const { return publicKey("other_host_key.pub"); }
  std::string OtherTypeHostKey() const { return publicKey("other_rsa_key.pub"); }
  std::string Log() const { return sys::ReadFile(dir_.Join("sshd.log")).value_or(""); }
  // A folder for repositories that the server's user can write.
  std::string Root() const { return dir_.Join("remote"); }

 private:
  SshServer() = default;

  std::string publicKey(const char* file) const {
    std::string text = sys::ReadFile(dir_.Join(file)).value_or("");
    size_t first = text.find(' ');
    size_t second = first == std::string::npos ? first : text.find_first_of(" \n", first + 1);
    return text.substr(0, second);
  }

  static Result<void> run(const std::string& prog, std::vector<std::string> args) {
    sys::Command cmd;
    cmd.path = prog;
    cmd.args = std::move(args);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    CORVID_ASSIGN_OR_RETURN(auto out, sys::RunCapture(ctx, cmd));
    if (!out.status.ok()) return Unexpected(Error(prog + " failed: " + out.err));
    return {};
  }

  // "" when running, else the reason.
  std::string start() {
    if (!sys::PathExists("/usr/sbin/sshd") || !sys::LookPath("ssh-keygen")) return "OpenSSH server not installed";
    struct passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return "no passwd entry for the current user";
    user_ = pw->pw_name;
    const std::string keygen = *sys::LookPath("ssh-keygen");
    for (const char* name : {"host_key", "client_key", "other_host_key"}) {
      if (auto r = run(keygen, {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", dir_.Join(name)}); !r) {
        return r.error().message();
      }
    }
    if (auto r = run(keygen, {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "test", "-f", dir_.Join("other_rsa_key")});
        !r) {
      return r.error().message();
    }
    if (!sys::MkdirAll(Root(), 0700)) return "cannot make the remote folder";
    if (::geteuid() == 0) (void)sys::MkdirAll("/run/sshd", 0755);  // privilege separation folder
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (launch()) return "";
    }
    return "sshd did not start: " + sys::ReadFile(dir_.Join("sshd.log")).value_or("");
  }

  bool launch() {
    auto port = UnusedPort();
    if (!port) return false;
    port_ = *port;
    const std::string config = "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                               dir_.Join("host_key") + "\nAuthorizedKeysFile " + dir_.Join("client_key.pub") +
                               "\nPidFile " + dir_.Join("sshd.pid") +
                               "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                               "Subsystem sftp internal-sftp\n";
    if (!sys::WriteFile(dir_.Join("sshd_config"), config, 0600)) return false;
    sys::Command cmd;
    cmd.path = "/usr/sbin/sshd";  // sshd insists on an absolute path
    cmd.args = {"-D", "-f", dir_.Join("sshd_config"), "-E", dir_.Join("sshd.log")};
    cmd.kill_grace = std::chrono::milliseconds(2000);
    auto p = sys::Process::Start(Context::Background(), cmd);
    if (!p) return false;
    proc_ = std::move(*p);
    // Ready once its own log says it listens; a quick exit means the port
    // was taken.
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      if (::kill(proc_->pid(), 0) != 0) break;
      const std::string log = sys::ReadFile(dir_.Join("sshd.log")).value_or("");
      if (log.find(ready) != std::string::npos &&
          net::Dial(Context::Background(), "127.0.0.1", port_, std::chrono::seconds(2))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    proc_.reset();
    return false;
  }

  // Not under $TMPDIR: tests move it and expect to own what is there.
  TempDir dir_{"corvid-sshd-", "/tmp"};
  std::string user_;
  int port_ = 0;
  std::unique_ptr<sys::Process> proc_;
};

}  // namespace corvid::testkit
