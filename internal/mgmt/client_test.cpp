#include "mgmt/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "testing/mgmtserver/mgmt_server.h"

namespace corvid::mgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::FakeMgmtServer;

const Context kBg = Context::Background();

// The process log while it lives.
class CapturedLog {
 public:
  CapturedLog() { base::SetLogOutput(&out_); }
  ~CapturedLog() { base::SetLogOutput(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string str() const { return out_.str(); }

 private:
  StringWriter out_;
};

// A store that outlives the clients, as the history database does, and
// shows what it holds.
class MemorySeen : public SeenStore {
 public:
  Result<std::vector<bool>> ClaimNew(const std::vector<SeenClaim>& claims) override {
    std::lock_guard lock(mu);
    if (fail) return Unexpected(Error("disk full"));
    std::vector<bool> fresh;
    for (const SeenClaim& c : claims) fresh.push_back(saved.emplace(std::string(c.id), c.forget_at).second);
    return fresh;
  }
  Result<void> ForgetBefore(int64_t now) override {
    std::lock_guard lock(mu);
    std::erase_if(saved, [now](const auto& kv) { return kv.second != 0 && kv.second < now; });
    return {};
  }
  std::mutex mu;
  std::map<std::string, int64_t> saved;
  bool fail = false;
};

class MgmtClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = FakeMgmtServer::Start().release(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no test server (openssl missing?)";
  }

  Config Cfg() const {
    return Config{.ServerURL = server_->URL() + "/",
                  .Fingerprint = server_->Fingerprint(),
                  .EnrollToken = "enroll-token-1",
                  .Name = "nas",
                  .Hostname = "nas.local",
                  .Version = "1.4.0"};
  }
  // A client whose commands are recorded and answered {"done":<id>}.
  std::unique_ptr<Client> NewClient(Config cfg, std::shared_ptr<SeenStore> seen = nullptr) {
    Callbacks cb;
    cb.on_enrolled = [this](const Enrolment& e) -> Result<void> {
      if (!saves_work_) return Unexpected(Error("read-only file system"));
      enrolled_.push_back(e.device_id + "/" + e.device_key);
      if (!e.server_key.empty()) keys_.push_back(e.server_key);
      return {};
    };
    cb.execute = [this](const std::vector<Command>& cmds) {
      std::vector<CommandResult> out;
      for (const auto& c : cmds) {
        executed_.push_back(c.ID + ":" + c.Payload.text);
        out.push_back({.ID = c.ID, .OK = true, .Error = "", .Result = {"{\"done\":\"" + c.ID + "\"}"}});
      }
      return out;
    };
    cb.on_server_key = [this](const std::string& k) -> Result<void> {
      if (!saves_work_) return Unexpected(Error("read-only file system"));
      keys_.push_back(k);
      return {};
    };
    return Client::New(std::move(cfg), std::move(cb), ClientOptions{.seen = std::move(seen), .now = [] { return now_; }});
  }
  // A stand-in over plain HTTP (no certificates to make), and a config
  // aimed at it.
  static std::unique_ptr<FakeMgmtServer> PlainServer() {
    FakeMgmtServer::Options o;
    o.tls = false;
    return FakeMgmtServer::Start(o);
  }
  Config CfgFor(const FakeMgmtServer& s) const {
    Config cfg = Cfg();
    cfg.ServerURL = s.URL();
    cfg.Fingerprint.clear();
    return cfg;
  }
  static nlohmann::json LastBeat() { return nlohmann::json::parse(server_->Heartbeats().back().body); }
  // Sends the commands again and reads their results from the heartbeat
  // after: every one refused as a replay.
  void ExpectRefusedAsReplays(Client& client, const std::vector<std::string>& commands) {
    server_->QueueReply(Reply(commands));
    ASSERT_TRUE(client.Heartbeat(kBg));
    ASSERT_TRUE(client.Heartbeat(kBg));
    auto results = LastBeat()["commandResults"];
    ASSERT_EQ(results.size(), commands.size()) << results.dump();
    for (const auto& r : results) {
      EXPECT_EQ(r.value("error", ""), "Befehl bereits ausgeführt (Wiederholung abgewiesen)") << r.dump();
    }
  }
  // The device id and key of the latest enrolment.
  std::string EnrolledDevice() const { return enrolled_.back().substr(0, enrolled_.back().find('/')); }
  std::string EnrolledKey() const { return enrolled_.back().substr(enrolled_.back().find('/') + 1); }
  std::string Reply(const std::vector<std::string>& commands, const std::string& extra = "") {
    std::string out = "{\"ok\":true,\"commands\":[";
    for (size_t i = 0; i < commands.size(); ++i) out += (i ? "," : "") + commands[i];
    return out + "]" + extra + "}";
  }

  static FakeMgmtServer* server_;
  static inline int64_t now_ = 1800000000;
  std::vector<std::string> enrolled_, executed_, keys_;
  bool saves_work_ = true;  // whether on_enrolled and on_server_key can keep what they get
};
FakeMgmtServer* MgmtClientTest::server_ = nullptr;

TEST_F(MgmtClientTest, EnrolsThenCarriesOutSignedCommandsOnceAndReportsOneBeatLater) {
  auto seen = std::make_shared<MemorySeen>();
  auto c = NewClient(Cfg(), seen);
  ASSERT_TRUE(c->EnrollOnce(kBg));
  ASSERT_EQ(enrolled_.size(), 1u);
  const std::string device = enrolled_[0].substr(0, enrolled_[0].find('/'));
  EXPECT_EQ(c->PinnedKeyText(), server_->Signer().PublicKeyBase64());
  auto enrol = nlohmann::json::parse(server_->Enrolments().back().body);
  EXPECT_EQ(enrol.dump(), R"({"agentVersion":"1.4.0","arch":"amd64","hostname":"nas.local","name":"nas","os":"linux","token":"enroll-token-1"})");
  EXPECT_EQ(server_->Enrolments().back().authorization, "");

  // The payload's bytes are signed as written, escapes and blanks included.
  const std::string payload = R"({ "path" : "/srv/d\u00e4ten" })";
  server_->QueueReply(Reply({server_->Command("c-1", "list_dir", payload, now_, now_ + 300, device),
                             server_->Command("c-2", "list_roots", "", now_, now_ + 300, device)}));
  auto beat = c->Heartbeat(kBg);
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_TRUE(*beat);
  EXPECT_THAT(executed_, ElementsAre("c-1:" + payload, "c-2:"));
  auto first = LastBeat();
  EXPECT_EQ(first["items"], nlohmann::json::array());
  EXPECT_FALSE(first.contains("commandResults"));
  EXPECT_EQ(server_->Heartbeats().back().authorization, "Bearer " + enrolled_[0].substr(enrolled_[0].find('/') + 1));

  // The same command again, in this client and after a restart.
  server_->QueueReply(Reply({server_->Command("c-1", "list_dir", payload, now_, now_ + 300, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  auto second = LastBeat();
  ASSERT_EQ(second["commandResults"].size(), 2u);
  EXPECT_EQ(second["commandResults"][0].dump(), R"({"id":"c-1","ok":true,"result":{"done":"c-1"}})");
  EXPECT_EQ(executed_.size(), 2u);
  Config again = Cfg();
  again.DeviceID = device;
  again.DeviceKey = enrolled_[0].substr(enrolled_[0].find('/') + 1);
  again.ServerPubKey = server_->Signer().PublicKeyBase64();
  auto restarted = NewClient(again, seen);
  server_->QueueReply(Reply({server_->Command("c-2", "list_roots", "", now_, now_ + 300, device)}));
  ASSERT_TRUE(restarted->Heartbeat(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  ASSERT_TRUE(restarted->Heartbeat(kBg));
  EXPECT_EQ(executed_.size(), 2u);
  const auto beats = server_->Heartbeats();
  bool refused_replay = false;
  for (const auto& b : beats) {
    refused_replay |= b.body.find(R"j({"id":"c-1","ok":false,"error":"Befehl bereits ausgeführt (Wiederholung abgewiesen)"})j") !=
                          std::string::npos;
  }
  EXPECT_TRUE(refused_replay);
  EXPECT_EQ(LastBeat()["commandResults"][0]["error"], "Befehl bereits ausgeführt (Wiederholung abgewiesen)");
  // The ids are forgotten once their commands could no longer pass.
  EXPECT_EQ(seen->saved.at("c-1"), now_ + 300 + 120);
}

TEST_F(MgmtClientTest, KeyPinningRules) {
  FakeMgmtServer::Options o;
  o.key_on_enroll = false;
  auto keyless = FakeMgmtServer::Start(o);
  ASSERT_TRUE(keyless);
  Config cfg = Cfg();
  cfg.ServerURL = keyless->URL();
  cfg.Fingerprint = keyless->Fingerprint();
  auto c = NewClient(cfg);
  ASSERT_TRUE(c->EnrollOnce(kBg));
  const std::string device = enrolled_[0].substr(0, enrolled_[0].find('/'));
  EXPECT_EQ(c->PinnedKeyText(), "");

  // No key yet: nothing runs, each command gets a failed result.
  keyless->QueueReply(Reply({keyless->Command("k-1", "list_roots", "", now_, now_ + 60, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_TRUE(executed_.empty());
  // The key arrives with commands signed by it: pinned first, then checked.
  keyless->QueueReply(Reply({keyless->Command("k-2", "list_roots", "", now_, now_ + 60, device)},
                            ",\"serverPubKey\":\"" + keyless->Signer().PublicKeyBase64() + "\""));
  ASSERT_TRUE(c->Heartbeat(kBg));
  auto results = nlohmann::json::parse(keyless->Heartbeats().back().body)["commandResults"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["error"], "Signaturprüfung fehlgeschlagen: kein Signaturschlüssel des Servers hinterlegt");
  EXPECT_THAT(executed_, ElementsAre("k-2:"));
  EXPECT_THAT(keys_, ElementsAre(keyless->Signer().PublicKeyBase64()));

  // A later heartbeat cannot swap the key; commands of the other key fail.
  testkit::OpensslEd25519Signer other;
  keyless->QueueReply(Reply({keyless->Command("k-3", "list_roots", "", now_, now_ + 60, device, &other)},
                            ",\"serverPubKey\":\"" + other.PublicKeyBase64() + "\""));
  ASSERT_TRUE(c->Heartbeat(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  results = nlohmann::json::parse(keyless->Heartbeats().back().body)["commandResults"];
  EXPECT_EQ(results.back()["error"], "Signaturprüfung fehlgeschlagen: ungültige Signatur");
  EXPECT_EQ(c->PinnedKeyText(), keyless->Signer().PublicKeyBase64());
  // Commands for another device or expired do not run.
  keyless->QueueReply(Reply({keyless->Command("k-4", "list_roots", "", now_, now_ + 60, "device-99"),
                             keyless->Command("k-5", "list_roots", "", now_ - 900, now_ - 121, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  results = nlohmann::json::parse(keyless->Heartbeats().back().body)["commandResults"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["error"], "Signaturprüfung fehlgeschlagen: ungültige Signatur");
  EXPECT_EQ(results[1]["error"], "Signaturprüfung fehlgeschlagen: Befehl abgelaufen");
  EXPECT_THAT(executed_, ElementsAre("k-2:"));
}

// An enrolment whose identity cannot be saved is still the device's: the
// server made it once, and a token may be good for one enrolment only. The
// client works with it (heartbeats carry its key, commands are checked
// against its signing key), reports the failed save as an error, and saves
// it again with each heartbeat until that works, never enrolling again.
TEST_F(MgmtClientTest, AnEnrolmentThatCannotBeSavedIsKeptAndSavedLater) {
  CapturedLog log;
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  auto c = NewClient(CfgFor(*plain));
  saves_work_ = false;
  ASSERT_TRUE(c->EnrollOnce(kBg));
  EXPECT_TRUE(c->Enrolled());
  EXPECT_EQ(c->PinnedKeyText(), plain->Signer().PublicKeyBase64());
  EXPECT_THAT(log.str(), HasSubstr("ERROR TRELLIS-Enrollment nicht gespeichert — Speichern wird wiederholt deviceId=" +
                                    FakeMgmtServer::DeviceID(1) + " err=\"read-only file system\""));
  EXPECT_THAT(log.str(), ::testing::Not(HasSubstr("TRELLIS-Enrollment erfolgreich")));
  const std::string device = FakeMgmtServer::DeviceID(1);
  plain->QueueReply(Reply({plain->Command("u-1", "list_roots", "", now_, now_ + 60, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(executed_, ElementsAre("u-1:"));
  EXPECT_TRUE(enrolled_.empty());

  saves_work_ = true;
  ASSERT_TRUE(c->Heartbeat(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(enrolled_, ElementsAre(device + "/" + FakeMgmtServer::DeviceKey(1)));  // saved once
  EXPECT_THAT(keys_, ElementsAre(plain->Signer().PublicKeyBase64()));
  EXPECT_THAT(log.str(), HasSubstr("INFO TRELLIS-Enrollment erfolgreich deviceId=" + device));
  EXPECT_EQ(plain->Enrolments().size(), 1u);
  const auto beats = plain->Heartbeats();
  ASSERT_EQ(beats.size(), 4u);
  for (const auto& b : beats) EXPECT_EQ(b.authorization, "Bearer " + FakeMgmtServer::DeviceKey(1));
}

// A first signing key from a heartbeat reply that cannot be saved is still
// the server's key: it is pinned for this client at once, so that reply's
// commands run, and a later reply cannot swap it, neither while the save
// fails nor after. The failed save is an error in the log, and the key is
// saved again before each heartbeat until it is stored, once.
TEST_F(MgmtClientTest, AFirstKeyFromAHeartbeatThatCannotBeSavedIsPinnedAndSavedLater) {
  CapturedLog log;
  FakeMgmtServer::Options o;
  o.tls = false;
  o.key_on_enroll = false;
  auto keyless = FakeMgmtServer::Start(o);
  ASSERT_TRUE(keyless);
  auto k = NewClient(CfgFor(*keyless));
  ASSERT_TRUE(k->EnrollOnce(kBg));
  const std::string device = EnrolledDevice();
  const std::string key = keyless->Signer().PublicKeyBase64();
  testkit::OpensslEd25519Signer other;
  const std::string other_key = ",\"serverPubKey\":\"" + other.PublicKeyBase64() + "\"";
  auto lastResults = [&] { return nlohmann::json::parse(keyless->Heartbeats().back().body)["commandResults"]; };

  saves_work_ = false;
  keyless->QueueReply(Reply({keyless->Command("s-1", "list_roots", "", now_, now_ + 60, device)},
                            ",\"serverPubKey\":\"" + key + "\""));
  ASSERT_TRUE(k->Heartbeat(kBg));
  EXPECT_EQ(k->PinnedKeyText(), key);
  EXPECT_THAT(executed_, ElementsAre("s-1:"));
  EXPECT_THAT(log.str(), HasSubstr("ERROR TRELLIS-Signaturschlüssel nicht gespeichert — Speichern wird wiederholt deviceId=" +
                                    device + " err=\"read-only file system\""));
  // Another key while the save still fails: the held key stays, and the
  // other key's commands are refused.
  keyless->QueueReply(Reply({keyless->Command("s-2", "list_roots", "", now_, now_ + 60, device, &other)}, other_key));
  ASSERT_TRUE(k->Heartbeat(kBg));
  ASSERT_TRUE(k->Heartbeat(kBg));
  ASSERT_EQ(lastResults().size(), 1u);
  EXPECT_EQ(lastResults()[0]["error"], "Signaturprüfung fehlgeschlagen: ungültige Signatur");
  EXPECT_EQ(k->PinnedKeyText(), key);
  EXPECT_TRUE(keys_.empty());

  saves_work_ = true;
  ASSERT_TRUE(k->Heartbeat(kBg));
  EXPECT_THAT(keys_, ElementsAre(key));
  EXPECT_THAT(log.str(), HasSubstr("INFO TRELLIS-Signaturschlüssel gespeichert"));
  // Stored now: still the one key, saved once, and the other refused.
  keyless->QueueReply(Reply({keyless->Command("s-3", "list_roots", "", now_, now_ + 60, device, &other)}, other_key));
  ASSERT_TRUE(k->Heartbeat(kBg));
  ASSERT_TRUE(k->Heartbeat(kBg));
  EXPECT_EQ(lastResults()[0]["error"], "Signaturprüfung fehlgeschlagen: ungültige Signatur");
  EXPECT_EQ(k->PinnedKeyText(), key);
  EXPECT_THAT(keys_, ElementsAre(key));
  EXPECT_THAT(executed_, ElementsAre("s-1:"));
}

// A device removed (401) while its enrolment is still unsaved: its
// identity goes, but the signing key that enrolment pinned stays pinned, so
// it is still saved once saving works, though the next enrolment names the
// same key and so pins nothing new.
TEST_F(MgmtClientTest, AKeyAnUnsavedEnrolmentPinnedIsSavedAfterTheDeviceIsRemoved) {
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  auto c = NewClient(CfgFor(*plain));
  const std::string key = plain->Signer().PublicKeyBase64();
  saves_work_ = false;
  ASSERT_TRUE(c->EnrollOnce(kBg));
  plain->Revoke(FakeMgmtServer::DeviceKey(1));
  EXPECT_FALSE(c->Heartbeat(kBg));
  EXPECT_FALSE(c->Enrolled());
  EXPECT_EQ(c->PinnedKeyText(), key);

  saves_work_ = true;
  ASSERT_TRUE(c->EnrollOnce(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(enrolled_, ElementsAre(FakeMgmtServer::DeviceID(2) + "/" + FakeMgmtServer::DeviceKey(2)));
  EXPECT_THAT(keys_, ElementsAre(key));
  EXPECT_EQ(c->PinnedKeyText(), key);
}

// A command without an expiry (0, or the key absent) never expires: it runs
// once, and its id is kept for good, so a replay is refused however late it
// comes, in a later client over the same store too.
TEST_F(MgmtClientTest, CommandsWithoutExpiryRunOnceAndStayRefused) {
  const int64_t start = now_;
  struct Restore {
    int64_t at;
    ~Restore() { now_ = at; }
  } restore{start};
  auto seen = std::make_shared<MemorySeen>();
  auto c = NewClient(Cfg(), seen);
  ASSERT_TRUE(c->EnrollOnce(kBg));
  const std::string device = enrolled_.back().substr(0, enrolled_.back().find('/'));
  const std::vector<std::string> timeless = {
      server_->Command("x-zero", "list_roots", "", start, 0, device),
      server_->Command("x-absent", "list_roots", "", FakeMgmtServer::kAbsent, FakeMgmtServer::kAbsent, device),
      server_->Command("x-only-issued", "list_roots", "", start, FakeMgmtServer::kAbsent, device)};
  ASSERT_THAT(timeless[1], ::testing::Not(HasSubstr("expiry")));
  ASSERT_THAT(timeless[1], ::testing::Not(HasSubstr("issuedAt")));
  server_->QueueReply(Reply(timeless));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(executed_, ElementsAre("x-zero:", "x-absent:", "x-only-issued:"));
  EXPECT_EQ(seen->saved, (std::map<std::string, int64_t>{{"x-absent", 0}, {"x-only-issued", 0}, {"x-zero", 0}}));

  auto refusedAll = [&](Client& client) { ExpectRefusedAsReplays(client, timeless); };
  refusedAll(*c);
  server_->QueueReply(Reply({server_->Command("x-short", "list_roots", "", start, start + 60, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_EQ(seen->saved.at("x-short"), start + 60 + 120);

  // Ten years on, a command with an expiry passes the gate, which forgets
  // what has expired; the timeless ids stay, in memory and in the store.
  now_ = start + 10 * 365 * 24 * 3600;
  server_->QueueReply(Reply({server_->Command("x-late", "list_roots", "", now_, now_ + 60, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  refusedAll(*c);
  EXPECT_EQ(seen->saved.count("x-short"), 0u);
  EXPECT_EQ(seen->saved.count("x-zero"), 1u);
  EXPECT_EQ(seen->saved.count("x-absent"), 1u);
  EXPECT_EQ(seen->saved.count("x-only-issued"), 1u);

  // A new client (after a restart) reads the store and still refuses them.
  Config again = Cfg();
  again.DeviceID = device;
  again.DeviceKey = enrolled_.back().substr(enrolled_.back().find('/') + 1);
  again.ServerPubKey = server_->Signer().PublicKeyBase64();
  auto restarted = NewClient(again, seen);
  refusedAll(*restarted);
  EXPECT_THAT(executed_, ElementsAre("x-zero:", "x-absent:", "x-only-issued:", "x-short:", "x-late:"));
}

// Expiries at the very end of the 64-bit range: the forget time of each
// (its expiry plus the clock slack) must not wrap into the past, so each
// command runs once and every resend is refused, in the same client, after
// later gate runs and after a restart.
TEST_F(MgmtClientTest, ReplayGuardHoldsAtTheEndOfTheTimeRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto seen = std::make_shared<MemorySeen>();
  auto c = NewClient(Cfg(), seen);
  ASSERT_TRUE(c->EnrollOnce(kBg));
  const std::string device = EnrolledDevice();
  const std::vector<std::string> far = {server_->Command("e-max", "list_roots", "", now_, kMax, device),
                                        server_->Command("e-max-119", "list_roots", "", now_, kMax - 119, device),
                                        server_->Command("e-max-200", "list_roots", "", now_, kMax - 200, device)};
  server_->QueueReply(Reply(far));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(executed_, ElementsAre("e-max:", "e-max-119:", "e-max-200:"));
  ExpectRefusedAsReplays(*c, far);
  ExpectRefusedAsReplays(*c, far);

  Config again = Cfg();
  again.DeviceID = device;
  again.DeviceKey = EnrolledKey();
  again.ServerPubKey = server_->Signer().PublicKeyBase64();
  auto restarted = NewClient(again, seen);
  ExpectRefusedAsReplays(*restarted, far);
  ExpectRefusedAsReplays(*restarted, far);
  EXPECT_EQ(executed_.size(), 3u);
}

// A device key with a NUL would go out cut short in the Authorization
// header ("Bearer KEY-PART-ONE"): the enrolment reply is refused like any
// text with a NUL, by the loop's enrolment and the one-shot one alike, and
// a sound reply later enrols the device.
TEST_F(MgmtClientTest, EnrolmentReplyWithANulInTheDeviceKeyIsRefused) {
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  const std::string cut = R"({"deviceId":"dev-1","deviceKey":"KEY-PART-ONE\u0000KEY-PART-TWO","tenant":"Musterfirma"})";
  plain->QueueEnrolReply(cut);
  plain->QueueEnrolReply(cut);
  auto c = NewClient(CfgFor(*plain));
  auto refused = c->EnrollOnce(kBg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ungültige Enrollment-Antwort: deviceKey contains a NUL byte");
  EXPECT_TRUE(refused.error().Is(base::ErrNulByte));
  EXPECT_FALSE(c->Enrolled());
  EXPECT_TRUE(enrolled_.empty());
  EXPECT_FALSE(c->Heartbeat(kBg));  // not enrolled: no key to send

  auto once = Enroll(kBg, CfgFor(*plain));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "ungültige Server-Antwort: deviceKey contains a NUL byte");

  ASSERT_TRUE(c->EnrollOnce(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  const auto beats = plain->Heartbeats();
  ASSERT_FALSE(beats.empty());
  for (const auto& b : beats) EXPECT_NE(b.authorization, "Bearer KEY-PART-ONE");
  EXPECT_EQ(beats.back().authorization, "Bearer " + FakeMgmtServer::DeviceKey(1));
}

TEST_F(MgmtClientTest, ResultsSurviveFailedHeartbeatsAndA401ReEnrols) {
  auto seen = std::make_shared<MemorySeen>();
  auto c = NewClient(Cfg(), seen);
  ASSERT_TRUE(c->EnrollOnce(kBg));
  const std::string device = enrolled_.back().substr(0, enrolled_.back().find('/'));
  server_->QueueReply(Reply({server_->Command("r-1", "list_roots", "", now_, now_ + 60, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  // Three failures (a server error, a cut reply, a broken one) keep the result.
  server_->QueueReply("busy", 503);
  server_->QueueReply("{\"ok\":true,\"pad\":\"" + std::string(kMaxReplyBytes, 'x') + "\"}");
  server_->QueueReply("{\"ok\":");
  auto failed = c->Heartbeat(kBg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 503: busy");
  EXPECT_FALSE(c->Heartbeat(kBg));
  EXPECT_FALSE(c->Heartbeat(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  const auto beats = server_->Heartbeats();
  for (size_t i = beats.size() - 4; i < beats.size(); ++i) {
    EXPECT_THAT(beats[i].body, HasSubstr(R"("commandResults":[{"id":"r-1","ok":true)")) << i;
  }
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(server_->Heartbeats().back().body, ::testing::Not(HasSubstr("commandResults")));

  // A persisting failure of the replay store: the command does not run.
  seen->fail = true;
  server_->QueueReply(Reply({server_->Command("r-2", "list_roots", "", now_, now_ + 60, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(LastBeat()["commandResults"][0]["error"].get<std::string>(), HasSubstr("disk full"));
  EXPECT_EQ(executed_.size(), 1u);

  // The device was removed: the key goes, the next enrolment brings a new one.
  server_->Revoke(enrolled_.back().substr(enrolled_.back().find('/') + 1));
  auto revoked = c->Heartbeat(kBg);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "nicht autorisiert (Gerät entfernt?)");
  EXPECT_FALSE(c->Enrolled());
  ASSERT_TRUE(c->EnrollOnce(kBg));
  EXPECT_EQ(enrolled_.size(), 2u);
  EXPECT_TRUE(c->Heartbeat(kBg));

  Config no_login = Cfg();
  no_login.EnrollToken.clear();
  EXPECT_EQ(NewClient(no_login)->EnrollOnce(kBg).error().message(),
            "kein Kunden-Login oder Enrollment-Token konfiguriert");
}

TEST_F(MgmtClientTest, OneShotEnrolmentTransportAndAddressRules) {
  Config cfg = Cfg();
  cfg.EnrollToken.clear();
  cfg.Username = "kunde";
  cfg.Password = "kunden-geheim";
  // The fingerprint as upper-case pairs with colons.
  std::string pairs;
  for (size_t i = 0; i < cfg.Fingerprint.size(); i += 2) pairs += (i ? ":" : "") + cfg.Fingerprint.substr(i, 2);
  for (char& ch : pairs) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cfg.Fingerprint = pairs;
  auto ok = Enroll(kBg, cfg);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Tenant, "Musterfirma");
  EXPECT_EQ(ok->ServerPubKey, server_->Signer().PublicKeyBase64());

  cfg.Password = "falsch";
  EXPECT_EQ(Enroll(kBg, cfg).error().message(), "Anmeldung abgelehnt — Benutzername/Passwort prüfen");
  cfg.Username.clear();
  EXPECT_EQ(Enroll(kBg, cfg).error().message(), "kein Kunden-Login angegeben");

  Config pinned = Cfg();
  pinned.Fingerprint = std::string(64, 'a');
  auto bad_pin = Enroll(kBg, pinned);
  ASSERT_FALSE(bad_pin);
  EXPECT_EQ(bad_pin.error().message(),
            "Server nicht erreichbar: TRELLIS: Zertifikat-Fingerprint stimmt nicht (erwartet " + std::string(64, 'a') + ")");
  EXPECT_EQ(NewClient(pinned)->EnrollOnce(kBg).error().message(),
            "TRELLIS: Zertifikat-Fingerprint stimmt nicht (erwartet " + std::string(64, 'a') + ")");

  struct Case {
    const char* address;
    bool ok;
  };
  for (const Case& c : {Case{"https://trellis.example.org", true}, Case{"http://127.0.0.1:8080/", true},
                        Case{"http://localhost", true}, Case{"http://[::1]:9/x", true},
                        Case{"http://trellis.example.org", false}, Case{"http://127.0.0.1.evil.org", false},
                        Case{"http://user@10.0.0.1", false}, Case{"ftp://x", false}, Case{"trellis", false}}) {
    EXPECT_EQ(bool(CheckServerAddress(c.address)), c.ok) << c.address;
  }
  Config plain = Cfg();
  plain.ServerURL = "http://trellis.example.org";
  EXPECT_EQ(Enroll(kBg, plain).error().message(),
            "TRELLIS: unverschlüsselte Verbindung nur zu diesem Rechner erlaubt (http://trellis.example.org)");
}

// The loop: commands bring the next heartbeat 100 ms later with their
// results; signing off ends it.
TEST_F(MgmtClientTest, RunLoopPacesAndStops) {
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  Config cfg = CfgFor(*plain);
  cfg.Interval = std::chrono::hours(1);
  std::atomic<bool> wanted{true};
  Callbacks cb;
  std::atomic<int> ran{0};
  cb.execute = [&](const std::vector<Command>& cmds) {
    ran += static_cast<int>(cmds.size());
    return std::vector<CommandResult>{{.ID = cmds[0].ID, .OK = true, .Error = "", .Result = {}}};
  };
  cb.should_run = [&] { return wanted.load(); };
  auto c = Client::New(cfg, cb, ClientOptions{.soon = std::chrono::milliseconds(20), .now = [] { return now_; }});
  plain->QueueReply(Reply({plain->Command("p-1", "list_roots", "", now_, now_ + 60, FakeMgmtServer::DeviceID(1))}));
  auto cc = WithCancel(kBg);
  std::thread loop([&] { c->Run(cc.ctx); });
  ASSERT_TRUE(plain->WaitHeartbeats(2, std::chrono::seconds(60)));
  ASSERT_EQ(plain->Heartbeats().size(), 2u);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_THAT(plain->Heartbeats()[1].body, HasSubstr(R"("commandResults":[{"id":"p-1","ok":true}])"));
  // Then the regular interval (an hour): no third heartbeat; cancelling ends the loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(plain->Heartbeats().size(), 2u);
  cc.cancel();
  loop.join();

  wanted = false;
  auto stopped = Client::New(cfg, cb);
  std::thread quick([&] { stopped->Run(kBg); });
  quick.join();  // returns by itself: signed off
}

// The loop's pace, read from the waits it asks for: an enrolment that fails
// is tried again after 30 s, a failed heartbeat after 5 s; a reply's
// positive nextIntervalMs sets the next wait, 0, a negative value or none
// the configured interval; commands bring the next heartbeat after 100 ms.
TEST_F(MgmtClientTest, RunLoopWaitsAsTheRepliesAndFailuresSay) {
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  Config cfg = CfgFor(*plain);
  struct Pace {
    std::vector<Clock::duration> waits;
    size_t stop_after = 0;
  };
  auto run = [&](Config c, Pace& pace) {
    ClientOptions co{.now = [] { return now_; }};
    co.slow_cycle = std::chrono::hours(1);  // a busy machine must not make a cycle count as slow
    co.wait = [&pace](const Context&, Clock::duration d) {
      pace.waits.push_back(d);
      return pace.waits.size() < pace.stop_after;
    };
    Callbacks cb;
    cb.execute = [](const std::vector<Command>& cmds) {
      return std::vector<CommandResult>{{.ID = cmds[0].ID, .OK = true, .Error = "", .Result = {}}};
    };
    Client::New(std::move(c), cb, co)->Run(kBg);
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;

  // Refused enrolments: at once, then every 30 seconds; no heartbeat.
  Config wrong = cfg;
  wrong.EnrollToken = "falsch";
  Pace refused{.waits = {}, .stop_after = 3};
  run(wrong, refused);
  EXPECT_THAT(refused.waits, ElementsAre(Clock::duration::zero(), seconds(30), seconds(30)));
  EXPECT_EQ(plain->Enrolments().size(), 3u);  // one before the loop, one per cycle
  EXPECT_TRUE(plain->Heartbeats().empty());

  const std::string device = FakeMgmtServer::DeviceID(1);
  plain->QueueReply("busy", 503);
  plain->QueueReply(R"({"ok":true,"nextIntervalMs":7000})");
  plain->QueueReply(Reply({plain->Command("n-1", "list_roots", "", now_, now_ + 60, device)}, R"(,"nextIntervalMs":1500)"));
  plain->QueueReply(R"({"ok":true,"nextIntervalMs":0})");
  plain->QueueReply(R"({"ok":true,"nextIntervalMs":2500})");
  plain->QueueReply(R"({"ok":true,"nextIntervalMs":-5})");
  plain->QueueReply(R"({"ok":true,"nextIntervalMs":2500})");
  Pace beats{.waits = {}, .stop_after = 9};
  run(cfg, beats);  // the configured interval is 0: 60 seconds
  EXPECT_THAT(beats.waits, ElementsAre(Clock::duration::zero(), seconds(5), milliseconds(7000), milliseconds(100),
                                       seconds(60), milliseconds(2500), seconds(60), milliseconds(2500), seconds(60)));
  EXPECT_EQ(plain->Heartbeats().size(), 8u);
  EXPECT_THAT(plain->Heartbeats()[3].body, HasSubstr(R"("commandResults":[{"id":"n-1","ok":true}])"));

  Config every20 = cfg;
  every20.Interval = seconds(20);
  Pace configured{.waits = {}, .stop_after = 2};
  run(every20, configured);
  EXPECT_THAT(configured.waits, ElementsAre(Clock::duration::zero(), seconds(20)));
}

// nextIntervalMs is the server's number, followed whatever it is, down to
// the loop's own poll after commands (100 ms): a tiny one must not make the
// agent beat in a tight loop. One beyond what the clock can hold (its
// nanoseconds end at 2^63-1, about 292 years) waits a very long time, never
// a time that wraps into the past when it is added to now.
TEST_F(MgmtClientTest, ServerIntervalIsFollowedDownToTheLoopsPoll) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    const char* asked_ms;
    Clock::duration followed;  // zero: beyond the clock, bounded
  };
  const std::vector<Case> cases = {
      {"1", milliseconds(100)},          {"99", milliseconds(100)},       {"100", milliseconds(100)},
      {"250", milliseconds(250)},        {"999", milliseconds(999)},      {"7000", milliseconds(7000)},
      {"86400001", milliseconds(86400001)},  // over a day: followed as well
      {"9223372036854", {}},             {"9300000000000", {}},           {"10000000000000", {}},
      {"9007199254740992", {}},          {"9223372036854775807", {}},
  };
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  std::vector<Clock::duration> waits;
  ClientOptions co{.now = [] { return now_; }};
  co.slow_cycle = std::chrono::hours(1);
  co.wait = [&](const Context&, Clock::duration d) {
    waits.push_back(d);
    return waits.size() <= cases.size();
  };
  for (const Case& c : cases) plain->QueueReply(std::string(R"({"ok":true,"nextIntervalMs":)") + c.asked_ms + "}");
  Client::New(CfgFor(*plain), Callbacks{}, co)->Run(kBg);
  ASSERT_EQ(waits.size(), cases.size() + 1);
  EXPECT_EQ(waits[0], Clock::duration::zero());
  EXPECT_EQ(plain->Heartbeats().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Clock::duration d = waits[i + 1];
    if (cases[i].followed != Clock::duration::zero()) {
      EXPECT_EQ(d, cases[i].followed) << cases[i].asked_ms;
      continue;
    }
    EXPECT_GE(d, hours(24 * 365 * 100)) << cases[i].asked_ms;
    // The wait's deadline (now + d) is a time the clock can hold.
    EXPECT_LT(Clock::now().time_since_epoch(), Clock::duration::max() - d) << cases[i].asked_ms;
  }
}

// A pace the server steers below a second is followed on the real clock,
// as the server's own receive times show: never faster than asked (each
// gap at least 250 ms, which load cannot shorten), and among twenty beats
// two come less than a second apart, which a loop held to a 1 s floor can
// never show and a loaded machine cannot stop all of.
TEST_F(MgmtClientTest, AServerSteeredPaceUnderASecondIsFollowed) {
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  constexpr size_t kBeats = 20;
  for (size_t i = 0; i < kBeats; ++i) plain->QueueReply(R"({"ok":true,"nextIntervalMs":250})");
  Config cfg = CfgFor(*plain);
  cfg.Interval = std::chrono::hours(1);  // the server's pace, or none
  ClientOptions co{.now = [] { return now_; }};
  co.slow_cycle = std::chrono::hours(1);  // a slow cycle must not bring the 100 ms poll
  auto c = Client::New(cfg, Callbacks{}, co);
  auto cc = WithCancel(kBg);
  std::thread loop([&] { c->Run(cc.ctx); });
  bool under_a_second = false;
  for (size_t n = 2; n <= kBeats && !under_a_second; ++n) {
    ASSERT_TRUE(plain->WaitHeartbeats(n, std::chrono::seconds(60))) << n;
    const auto beats = plain->Heartbeats();
    const Clock::duration gap = beats[n - 1].at - beats[n - 2].at;
    EXPECT_GE(gap, std::chrono::milliseconds(250)) << n;
    under_a_second = gap < std::chrono::seconds(1);
  }
  cc.cancel();
  loop.join();
  EXPECT_TRUE(under_a_second) << "every one of " << kBeats << " heartbeats came a second or more after the one before";
}

// The same on the real clock: after a reply asking for 2^63-1 ms the loop
// waits instead of beating again at once.
TEST_F(MgmtClientTest, LargestIntervalKeepsTheRealLoopWaiting) {
  auto plain = PlainServer();
  ASSERT_TRUE(plain);
  plain->QueueReply(R"({"ok":true,"nextIntervalMs":9223372036854775807})");
  auto c = Client::New(CfgFor(*plain), Callbacks{}, ClientOptions{.now = [] { return now_; }});
  auto cc = WithCancel(kBg);
  std::thread loop([&] { c->Run(cc.ctx); });
  EXPECT_TRUE(plain->WaitHeartbeats(1, std::chrono::seconds(60)));
  EXPECT_FALSE(plain->WaitHeartbeats(2, std::chrono::seconds(2)));
  cc.cancel();
  loop.join();
  EXPECT_EQ(plain->Heartbeats().size(), 1u);
}

// A reply that cannot be read (nested deeper than the decoder allows, say)
// is dropped whole, with a warning that names the reason; the results it
// answered are sent again.
TEST_F(MgmtClientTest, UnreadableReplyIsLoggedAsAWarning) {
  CapturedLog log;
  auto c = NewClient(Cfg());
  ASSERT_TRUE(c->EnrollOnce(kBg));
  const std::string device = enrolled_.back().substr(0, enrolled_.back().find('/'));
  server_->QueueReply(Reply({server_->Command("d-1", "list_roots", "", now_, now_ + 60, device)}));
  ASSERT_TRUE(c->Heartbeat(kBg));
  const std::string deep = "{\"ok\":true,\"commands\":[" +
                           server_->Command("d-2", "list_roots", std::string(1000, '[') + std::string(1000, ']'), now_,
                                            now_ + 60, device) +
                           "]}";
  server_->QueueReply(deep);
  auto failed = c->Heartbeat(kBg);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("nesting deeper than"));
  EXPECT_THAT(log.str(), HasSubstr("WARN TRELLIS-Antwort unlesbar — Befehle verworfen err="));
  EXPECT_THAT(log.str(), HasSubstr("nesting deeper than"));
  EXPECT_THAT(executed_, ElementsAre("d-1:"));
  // A server that cannot be reached is no reply: nothing more is warned.
  const std::string warned = log.str();
  Config gone = Cfg();
  gone.ServerURL = "http://127.0.0.1:1";
  gone.DeviceKey = "k";
  EXPECT_FALSE(NewClient(gone)->Heartbeat(kBg));
  EXPECT_EQ(log.str(), warned);
  ASSERT_TRUE(c->Heartbeat(kBg));
  EXPECT_THAT(server_->Heartbeats().back().body, HasSubstr(R"("commandResults":[{"id":"d-1","ok":true)"));
}

}  // namespace
}  // namespace corvid::mgmt
