#include "mgmtagent/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/service.h"
#include "testing/enginekit/enginekit.h"
#include "testing/fakeapi/fakeapi.h"
#include "testing/mgmtserver/mgmt_server.h"
#include "testing/readonly_bind.h"

namespace corvid::mgmtagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeMgmtServer;

// Only a ceiling: a busy machine may take seconds for a TLS round trip.
bool Eventually(const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// After the client has stopped no beat follows, but for one it had sent
// just before: the server may take it in only later. A client still
// running would beat every 50 ms of the window.
void ExpectNoMoreBeats(const FakeMgmtServer& server) {
  const size_t at_stop = server.Heartbeats().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LE(server.Heartbeats().size(), at_stop + 1);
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
  ExpectNoMoreBeats(*server_);

  // On again, then the agent stops: every thread ends with the supervisor.
  Set([](model::ManagementConfig& m) { m.Enabled = true; });
  ASSERT_TRUE(Eventually([&] { return sup->ClientRunning(); }));
  cc.cancel();
  sup.reset();
  ExpectNoMoreBeats(*server_);
}

// The server enrols the device while its home cannot be written. The
// device it made is the one the link keeps: exactly one enrolment, the
// heartbeats carry its key, the failed save is an error in the log with its
// reason, and once the home can be written the identity is stored.
TEST_F(SupervisorTest, EnrolmentThatCannotBeSavedIsUsedAndStoredOnceItCanBe) {
  testkit::LogCapture log;
  Set([&](model::ManagementConfig& m) {
    m.Enabled = true;
    m.ServerURL = server_->URL();
    m.Fingerprint = server_->Fingerprint();
    m.EnrollToken = "enroll-token-1";
  });
  testkit::ReadOnlyBind ro(sys::DirName(home_.paths().ConfigFile));
  if (!ro.mounted()) GTEST_SKIP() << "cannot make the home read-only (needs root)";

  SupervisorOptions o;
  o.version = "1.8.2";
  o.tick = std::chrono::milliseconds(20);
  o.hostname = [] { return std::string("nas1"); };
  // The loop goes on after 20 ms whatever it asked.
  o.client.wait = [](const Context& ctx, Clock::duration d) {
    return ctx.Sleep(std::min<Clock::duration>(d, std::chrono::milliseconds(20))).has_value();
  };
  auto sup = std::make_unique<Supervisor>(*svc_, o);
  auto cc = WithCancel(Context::Background());
  sup->Start(cc.ctx);
  ASSERT_TRUE(server_->WaitHeartbeats(3, std::chrono::seconds(60)))
      << server_->Enrolments().size() << " enrolments, " << server_->Heartbeats().size() << " heartbeats";
  EXPECT_EQ(server_->Enrolments().size(), 1u);
  for (const auto& b : server_->Heartbeats()) EXPECT_EQ(b.authorization, "Bearer " + FakeMgmtServer::DeviceKey(1));
  EXPECT_EQ(svc_->ManagementLink().DeviceKey, "");
  EXPECT_THAT(log.text(), HasSubstr("ERROR TRELLIS-Enrollment nicht gespeichert — Speichern wird wiederholt "
                                    "deviceId=device-1 err="));
  EXPECT_THAT(log.text(), HasSubstr("Read-only file system"));
  EXPECT_THAT(log.text(), HasSubstr("ERROR TRELLIS: Maschinen-ID nicht gespeichert err="));

  ro.Release();
  // Each cycle saves before it beats: the second heartbeat from now comes
  // from a cycle that began after the release.
  const size_t beats = server_->Heartbeats().size();
  ASSERT_TRUE(server_->WaitHeartbeats(beats + 2, std::chrono::seconds(60)));
  const model::ManagementConfig stored = svc_->ManagementLink();
  EXPECT_EQ(stored.DeviceID, FakeMgmtServer::DeviceID(1));
  EXPECT_EQ(stored.DeviceKey, FakeMgmtServer::DeviceKey(1));
  EXPECT_EQ(stored.ServerPubKey, server_->Signer().PublicKeyBase64());
  EXPECT_EQ(server_->Enrolments().size(), 1u);
  EXPECT_EQ(server_->Heartbeats().back().authorization, "Bearer " + FakeMgmtServer::DeviceKey(1));
  EXPECT_THAT(log.text(), HasSubstr("INFO TRELLIS-Enrollment erfolgreich deviceId=device-1"));
  cc.cancel();
  sup.reset();
}

// Signed commands in a heartbeat reply run through the table strictly in
// their order, the mailbox kinds too, and all their results go out with
// the next heartbeat.
TEST_F(SupervisorTest, CommandsOfAReplyRunInOrderAndReportWithTheNextHeartbeat) {
  const std::string item = "00000000-0000-4000-8000-0000000000a1";
  testkit::FakeAPI fake;
  api::MailSession session;
  session.id = "m-1";
  fake.Answer("OpenMailboxSnapshot", session);
  fake.Answer("ExtractMailboxMessages", int64_t{4});

  SupervisorOptions o;
  o.version = "1.8.2";
  o.tick = std::chrono::milliseconds(20);
  o.interval = std::chrono::milliseconds(200);
  o.hostname = [] { return std::string("nas1"); };
  o.client.soon = std::chrono::milliseconds(10);
  o.command_api = &fake;
  const int64_t now = Time::Now().Unix();
  const std::string device = FakeMgmtServer::DeviceID(1);
  server_->QueueReply(
      R"({"ok":true,"commands":[)" +
      server_->Command("c-1", "open_mailbox", R"({"itemId":")" + item + R"(","snapshotId":"s1"})", now, now + 300,
                       device) +
      "," +
      server_->Command("c-2", "extract_mail", R"({"sessionId":"m-1","paths":["INBOX/7.eml"],"target":"/srv/mail"})",
                       now, 0, device) +
      "," + server_->Command("c-3", "close_mailbox", R"({"sessionId":"m-1"})", now, FakeMgmtServer::kAbsent, device) +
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
  ASSERT_TRUE(server_->WaitHeartbeats(2, std::chrono::seconds(30)));
  // The first heartbeat got the commands; the second carries every result,
  // in the commands' order.
  EXPECT_THAT(server_->Heartbeats()[1].body,
              ::testing::HasSubstr(R"("commandResults":[)"
                                   R"({"id":"c-1","ok":true,"result":{"sessionId":"m-1","folders":[],"account":""}},)"
                                   R"({"id":"c-2","ok":true,"result":{"count":4}},{"id":"c-3","ok":true}])"));
  std::vector<std::string> mail_ops;
  for (const auto& c : fake.Calls()) {
    if (c.op.find("Mailbox") != std::string::npos) mail_ops.push_back(c.Text());
  }
  EXPECT_THAT(mail_ops, ::testing::ElementsAre(R"(OpenMailboxSnapshot(")" + item + R"(", "s1"))",
                                               R"(ExtractMailboxMessages("m-1", ["INBOX/7.eml"], "/srv/mail"))",
                                               R"(CloseMailboxSnapshot("m-1"))"));

  // The agent stops while a mailbox opens: the opening is cancelled and
  // every thread ends with the supervisor.
  std::mutex mu;
  std::condition_variable cv;
  bool opening = false;
  fake.During("OpenMailboxSnapshot", [&](const Context&) {
    std::lock_guard lock(mu);
    opening = true;
    cv.notify_all();
  });
  fake.Hold("OpenMailboxSnapshot");
  server_->QueueReply(R"({"ok":true,"commands":[)" +
                      server_->Command("c-4", "open_mailbox", R"({"itemId":")" + item + R"(","snapshotId":"s1"})",
                                       now, now + 300, device) +
                      "]}");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return opening; }));
  }
  const auto began = Clock::now();
  cc.cancel();
  sup.reset();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvid::mgmtagent
