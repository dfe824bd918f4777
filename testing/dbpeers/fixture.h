// The fixture of the database tests against a real server: the process's
// shared peer (the test is skipped when it cannot run here), its password
// login as a database::Config, SQL as the server's administrator, a scratch
// folder and a job log.
//
//   class MariaDbTest : public testkit::DbPeerTest<testkit::MariaDbPeer> {
//    protected:
//     MariaDbTest() : DbPeerTest("mysql") {}
//   };
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/io.h"
#include "database/config.h"
#include "testing/dbpeers/dbpeers.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

template <class Peer>
class DbPeerTest : public ::testing::Test {
 protected:
  // engine: the database::Config engine name the peer speaks.
  explicit DbPeerTest(std::string engine) : engine_(std::move(engine)) {}

  void SetUp() override {
    std::string why;
    peer_ = Peer::Shared(&why);
    if (peer_ == nullptr) GTEST_SKIP() << why;
  }

  // The password login over TCP, as the engine's client programs get it.
  database::Config Conn() const {
    const DbLogin& l = peer_->login();
    return database::Config{
        .Engine = engine_, .Host = l.Host, .Port = l.Port, .Username = l.User, .Password = l.Password};
  }

  // Runs SQL as the server's administrator; a failure fails the test.
  std::string Sql(const std::string& sql, const std::string& db = "") {
    auto out = peer_->Sql(sql, db);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or("");
  }

  Peer* peer_ = nullptr;
  TempDir tmp_;
  StringWriter log_;

 private:
  std::string engine_;
};

}  // namespace corvid::testkit
