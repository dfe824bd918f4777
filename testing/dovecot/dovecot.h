// A real Dovecot IMAP server for tests, started at most once per test
// process (on first use) in a temporary folder on two free loopback ports,
// and stopped with the process's tests (a GoogleTest environment). Test
// binaries that use it should run as one process (corvid_module's
// SINGLE_PROCESS), so that the server starts once per binary.
//
//   std::string why;
//   auto* dc = testkit::Dovecot::Shared(&why);
//   if (dc == nullptr) GTEST_SKIP() << why;
//   auto user = dc->NewUser();
//
// The plain port offers STARTTLS and accepts logins without TLS; the TLS
// port speaks TLS from the first byte. The certificate (for localhost,
// 127.0.0.1 and ::1) is signed by pki().ca_cert_file. Mailboxes use "/" as
// the hierarchy delimiter; every test takes accounts of its own.
// Failed logins are answered at once and do not slow down later ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/pki.h"

namespace corvid::testkit {

struct DovecotUser {
  std::string name;
  std::string password;
};

class Dovecot {
 public:
  // The server of this process; nullptr (and the reason in *why) when it
  // cannot run here (not installed, not root, start failed).
  static Dovecot* Shared(std::string* why);
  // Stops the server now, for programs without GoogleTest's environments
  // (benchmarks); Shared gives nullptr afterwards.
  static void StopShared();

  int imap_port() const;   // plain, with STARTTLS
  int imaps_port() const;  // implicit TLS
  const TestPki& pki() const;

  // A password with a blank, quotes, a backslash, a literal marker and an
  // 8-bit character, for accounts made with NewUser(true).
  static constexpr const char* kTrickyPassword = "p\u00e4ss \"w\\rt\" {3}";

  // A new account with an empty mailbox, from a pool made at start (the
  // server reads new accounts only about once a second). Its password is
  // plain printable ASCII, or kTrickyPassword.
  Result<DovecotUser> NewUser(bool tricky_password = false);

  // doveadm with this server's configuration, input on its standard input;
  // its standard output.
  Result<std::string> Doveadm(const std::vector<std::string>& args, std::string_view input = {}) const;
  Result<void> CreateMailbox(const std::string& user, const std::string& mailbox) const;
  // Delivers one message into a mailbox.
  Result<void> Save(const std::string& user, const std::string& mailbox, std::string_view message) const;
  Result<int64_t> MessageCount(const std::string& user, const std::string& mailbox) const;
  // Every mailbox of the account, as doveadm names them (UTF-8).
  Result<std::vector<std::string>> Mailboxes(const std::string& user) const;

  struct State;

 private:
  explicit Dovecot(State* st) : st_(st) {}
  State* st_;
};

}  // namespace corvid::testkit
