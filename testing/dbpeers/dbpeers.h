// Real MariaDB and PostgreSQL servers for tests, each started at most once
// per test process (on first use) on a free loopback port in a temporary
// folder, and stopped with the process's tests (a GoogleTest environment).
// Test binaries that use them should run as one process (corvid_module's
// SINGLE_PROCESS), so that a server starts once per binary.
//
//   std::string why;
//   auto* my = MariaDbPeer::Shared(&why);
//   if (my == nullptr) GTEST_SKIP() << why;
//   ASSERT_TRUE(my->Sql("CREATE DATABASE shop"));
//
// MariaDB: a password user with every right for 127.0.0.1 (login()); the
// server's root, used by Sql(), over its socket. PostgreSQL runs as the
// system user "postgres": the password login is "postgres" over TCP with
// SCRAM; Sql() connects over the socket, where local logins are trusted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid::testkit {

struct DbLogin {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
};

class MariaDbPeer {
 public:
  // The server of this process; nullptr (and the reason in *why) when it
  // cannot run here (tools missing, not root, start failed).
  static MariaDbPeer* Shared(std::string* why);

  const DbLogin& login() const { return login_; }
  // Runs SQL text as root (mysql --batch --skip-column-names) in the given
  // database (none when empty); the output, or the client's messages.
  Result<std::string> Sql(std::string_view sql, std::string_view database = {}) const;

  struct State;
  explicit MariaDbPeer(State* st);  // made by Shared()

 private:
  State* st_;
  DbLogin login_;
};

class PostgresPeer {
 public:
  static PostgresPeer* Shared(std::string* why);

  const DbLogin& login() const { return login_; }
  // Runs SQL text as postgres (psql -t -A, stops at the first error) in the
  // given database ("postgres" when empty).
  Result<std::string> Sql(std::string_view sql, std::string_view database = {}) const;

  struct State;
  explicit PostgresPeer(State* st);  // made by Shared()

 private:
  State* st_;
  DbLogin login_;
};

// Stops every server started so far, for programs without GoogleTest's
// environments (benchmarks); no peer may be used afterwards.
void StopDbPeers();

}  // namespace corvid::testkit
