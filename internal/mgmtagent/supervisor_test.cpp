#include "mgmtagent/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/service.h"
#include "testing/enginekit/enginekit.h"
#include "testing/fakeapi/fakeapi.h"
#include "testing/mgmtserver/mgmt_server.h"

namespace corvid::mgmtagent {
namespace {

using testkit::FakeMgmtServer;

bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ConnectionKey, OnlyAnActiveLinkHasOne) {
  model::ManagementConfig m;
  m.Enabled = true;
  m.ServerURL = "https://t";
  m.EnrollToken = "tok";
  EXPECT_EQ(ConnectionKey(m), std::string("https://t\0\0\0tok", 15));
  m.EnrollToken.clear();
  EXPECT_EQ(ConnectionKey(m), "");  // nothing to enrol or beat with
  m.DeviceKey = "k";
  EXPECT_NE(ConnectionKey(m), "");
  m.Enabled = false;
  EXPECT_EQ(ConnectionKey(m), "");
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeMgmtServer::Start();
    ASSERT_TRUE(server_);
    home_.Start();
    svc_ = api::Service::New(home_.cfg(), home_.secrets(), home_.hist(), home_.engine());
  }
  void Set(const std::function<void(model::ManagementConfig&)>& f) {
    ASSERT_TRUE(svc_->UpdateSettings([&](model::Settings& s) -> Result<void> {
      f(s.Management);
      return {};
    }));
  }
  std::unique_ptr<FakeMgmtServer> server_;
  testkit::EngineHome home_;
  std::unique_ptr<api::Service> svc_;
};

TEST_F(SupervisorTest, SettingsStartReplaceAndStopTheClientWithinATick) {
  GlobalVaultErrors errors;
  SupervisorOptions o;
  o.version = "1.8.2";
  o.tick = std::chrono::milliseconds(20);
  o.interval = std::chrono::milliseconds(50);
  o.vault_errors = &errors;
  o.hostname = [] { return std::string("nas1"); };
  o.client.soon = std::chrono::milliseconds(10);
  auto sup = std::make_unique<Supervisor>(*svc_, o);
  auto cc = WithCancel(Context::Background());
  sup->Start(cc.ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(sup->ClientRunning());
  EXPECT_TRUE(server_->Enrolments().empty());

  Set([&](model::ManagementConfig& m) {
    m.Enabled = true;
    m.ServerURL = server_->URL();
    m.Fingerprint = server_->Fingerprint();
    m.EnrollToken = "enroll-token-1";
  });
  ASSERT_TRUE(Eventually([&] { return !server_->Heartbeats().empty(); }));
  // Enrolment, key and machine id are stored by the callbacks.
  const model::ManagementConfig stored = svc_->ManagementLink();
  EXPECT_EQ(stored.DeviceID, FakeMgmtServer::DeviceID(1));
  EXPECT_EQ(stored.DeviceKey, FakeMgmtServer::DeviceKey(1));
  EXPECT_EQ(stored.ServerPubKey, server_->Signer().PublicKeyBase64());
  EXPECT_EQ(stored.MachineID.size(), 32u);

  // A new password keeps the client; a new user name replaces it, and the
  // new one beats with the stored device key (no new enrolment).
  Set([](model::ManagementConfig& m) { m.Password = "neu"; });
  const size_t enrolments = server_->Enrolments().size();
  Set([](model::ManagementConfig& m) { m.Username = "kunde"; });
  const size_t beats = server_->Heartbeats().size();
  ASSERT_TRUE(Eventually([&] { return server_->Heartbeats().size() > beats + 2; }));
  EXPECT_EQ(server_->Enrolments().size(), enrolments);
  EXPECT_EQ(server_->Heartbeats().back().authorization, "Bearer " + FakeMgmtServer::DeviceKey(1));

  // Switched off: the client stops; no heartbeat follows.
  Set([](model::ManagementConfig& m) { m.Enabled = false; });
  ASSERT_TRUE(Eventually([&] { return !sup->ClientRunning(); }));
  // A beat sent just before the stop may still be on its way to the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t after = server_->Heartbeats().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(server_->Heartbeats().size(), after);

  // On again, then the agent stops: every thread ends with the supervisor.
  Set([](model::ManagementConfig& m) { m.Enabled = true; });
  ASSERT_TRUE(Eventually([&] { return sup->ClientRunning(); }));
  cc.cancel();
  sup.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t last = server_->Heartbeats().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(server_->Heartbeats().size(), last);
}

// A signed command in a heartbeat reply runs through the table and its
// result goes out with the next heartbeat; a mailbox opening runs beside
// the heartbeats, which keep flowing, and its result follows once it ends.
TEST_F(SupervisorTest, CommandsRunThroughTheTableAndLongOnesReportLater) {
  const std::string item = "00000000-0000-4000-8000-0000000000a1";
  testkit::FakeAPI fake;
  fake.Hold("OpenMailboxSnapshot");
  api::MailSession session;
  session.id = "m-1";
  fake.Answer("OpenMailboxSnapshot", session);

  SupervisorOptions o;
  o.version = "1.8.2";
  o.tick = std::chrono::milliseconds(20);
  o.interval = std::chrono::milliseconds(30);
  o.hostname = [] { return std::string("nas1"); };
  o.client.soon = std::chrono::milliseconds(10);
  o.command_api = &fake;
  const int64_t now = Time::Now().Unix();
  const std::string device = FakeMgmtServer::DeviceID(1);
  server_->QueueReply(R"({"ok":true,"commands":[)" +
                      server_->Command("c-1", "run_backup", R"({"itemId":")" + item + R"("})", now, now + 300, device) +
                      "," +
                      server_->Command("c-2", "open_mailbox", R"({"itemId":")" + item + R"(","snapshotId":"s1"})",
                                       now, now + 300, device) +
                      "]}");
  auto sup = std::make_unique<Supervisor>(*svc_, o);
  auto cc = WithCancel(Context::Background());
  sup->Start(cc.ctx);
  Set([&](model::ManagementConfig& m) {
    m.Enabled = true;
    m.ServerURL = server_->URL();
    m.Fingerprint = server_->Fingerprint();
    m.EnrollToken = "enroll-token-1";
  });
  auto beatWith = [&](const std::string& text) -> int {
    const auto beats = server_->Heartbeats();
    for (size_t i = 0; i < beats.size(); ++i) {
      if (beats[i].body.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_TRUE(Eventually([&] { return beatWith(R"({"id":"c-1","ok":true})") >= 0; }));
  EXPECT_EQ(beatWith(R"({"id":"c-1","ok":true})"), 1);  // the heartbeat after the reply
  EXPECT_THAT(fake.CallTexts(), ::testing::Contains(R"(StartBackup(")" + item + R"("))"));
  // The mailbox is still being opened, and heartbeats go on.
  const size_t beats = server_->Heartbeats().size();
  ASSERT_TRUE(Eventually([&] { return server_->Heartbeats().size() >= beats + 3; }));
  EXPECT_EQ(beatWith(R"("id":"c-2")"), -1);
  fake.Release("OpenMailboxSnapshot");
  ASSERT_TRUE(Eventually([&] { return beatWith(R"("id":"c-2")") >= 0; }));
  EXPECT_THAT(server_->Heartbeats()[beatWith(R"("id":"c-2")")].body,
              ::testing::HasSubstr(R"({"id":"c-2","ok":true,"result":{"sessionId":"m-1","folders":[],"account":""}})"));
  EXPECT_GT(beatWith(R"("id":"c-2")"), static_cast<int>(beats));

  // The agent stops while a mailbox opens: the opening is cancelled and
  // every thread ends with the supervisor.
  fake.Hold("OpenMailboxSnapshot");
  server_->QueueReply(R"({"ok":true,"commands":[)" +
                      server_->Command("c-3", "open_mailbox", R"({"itemId":")" + item + R"(","snapshotId":"s1"})",
                                       now, now + 300, device) +
                      "]}");
  ASSERT_TRUE(Eventually([&] { return fake.Calls().size() >= 4; }));
  const auto began = Clock::now();
  cc.cancel();
  sup.reset();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvid::mgmtagent
