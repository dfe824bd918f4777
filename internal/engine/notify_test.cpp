// The notification decision after a job, with recording senders.
#include <thread>

#include <gtest/gtest.h>

#include "testing/enginekit/enginekit.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;

// Both recording senders write here, each from its own task, so pushes happen under mu. The tests
// read the vectors without the lock, which is sound only once the sends have ended. threads gets
// one entry per send, in the order the sends ran and not by channel.
struct Sent {
  std::mutex mu;
  std::vector<notify::Mail> mails;
  std::vector<std::string> subjects;
  std::vector<notify::Telegram> telegrams;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;
};

// Kept apart from the gtest fixture so that a test can build one rig per table row; NotifyTest
// inherits it for tests that need a single run.
struct NotifyRig {
  void Start(const std::string& mail_level, const std::string& tg_level, bool mail_on = true, bool tg_on = true) {
    home_.Settings([&](model::Settings& s) {
      s.Email.Enabled = mail_on;
      s.Email.OnLevel = mail_level;
      s.Email.Host = "mail.example";
      s.Email.Port = 465;
      s.Email.From = "corvid@example.org";
      s.Email.To = "ops@example.org";
      s.Email.PasswordSealed = home_.Seal("smtp-secret");
      s.Telegram.Enabled = tg_on;
      s.Telegram.OnLevel = tg_level;
      s.Telegram.ChatID = "42";
      s.Telegram.TokenSealed = "not sealed here";  // opens to nothing: sent without token
    });
    Options o;
    // The senders capture the rig, and sent_ is destroyed before home_, so the sends must have
    // ended before a rig goes out of scope.
    o.send_mail = [this](const Context&, const notify::Mail& m, const std::string& subject, const std::string&) {
      std::lock_guard<std::mutex> lock(sent_.mu);
      sent_.mails.push_back(m);
      sent_.subjects.push_back(subject);
      sent_.threads.push_back(std::this_thread::get_id());
      return Result<void>{};
    };
    // The return type is spelled out because the body returns an Unexpected, from which
    // Result<void> would not be deduced. The send is recorded before it fails, so the counts
    // include it.
    o.send_telegram = [this](const Context&, const notify::Telegram& t, const std::string& text) -> Result<void> {
      std::lock_guard<std::mutex> lock(sent_.mu);
      sent_.telegrams.push_back(t);
      sent_.texts.push_back(text);
      sent_.threads.push_back(std::this_thread::get_id());
      return Unexpected(Error("telegram down"));  // only logged
    };
    home_.Start(std::move(o));
  }
  // Decides for a record and waits for the sends.
  void Notify(const model::JobRecord& rec) {
    home_.engine().NotifyJob(rec);
    // The sends run in tasks of their own; a check made before this call could run ahead of a
    // sender that has not recorded yet.
    home_.engine().Shutdown();
  }
  static model::JobRecord Job(const std::string& status, const std::string& item = "", const std::string& vault = "") {
    model::JobRecord r;
    r.ID = "job-1";
    r.Type = "backup";
    r.Status = status;
    r.ItemID = item;
    r.VaultID = vault;
    return r;
  }

  EngineHome home_;
  Sent sent_;
};

class NotifyTest : public ::testing::Test, public NotifyRig {};

TEST_F(NotifyTest, LevelsDecideWhichChannelsSend) {
  // The expected counts follow levelPasses per channel: in the first row "warning" rejects
  // "success" for mail while "all" lets it through for Telegram, giving 0 and 1. An empty or
  // unknown level acts like "error", and a status that is no final result passes no level.
  struct Case {
    std::string mail_level, tg_level, status;
    size_t mails, telegrams;
  } cases[] = {
      {"warning", "all", "success", 0, 1}, {"warning", "all", "error", 1, 1},   {"warning", "all", "warning", 1, 1},
      {"", "error", "warning", 0, 0},      {"", "error", "error", 1, 1},        {"bogus", "error", "error", 1, 1},
      {"all", "all", "cancelled", 0, 0},   {"all", "all", "running", 0, 0},    {"all", "all", "queued", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mail_level + "/" + c.tg_level + "/" + c.status);
    // Each row needs a new rig, since Notify shuts the engine down and the recorded sends would
    // otherwise add up.
    NotifyRig t;
    t.Start(c.mail_level, c.tg_level);
    t.Notify(Job(c.status));
    EXPECT_EQ(t.sent_.mails.size(), c.mails);
    EXPECT_EQ(t.sent_.telegrams.size(), c.telegrams);
  }
}

TEST_F(NotifyTest, DisabledChannelsSendNothing) {
  // The level "all" would let "error" through, so only the switched-off channels can keep both
  // lists empty.
  Start("all", "all", false, false);
  Notify(Job("error"));
  EXPECT_TRUE(sent_.mails.empty());
  EXPECT_TRUE(sent_.telegrams.empty());
}

TEST_F(NotifyTest, NamesWithIdFallbackSecretsAndOneTaskPerChannel) {
  auto vault = home_.LocalVault("Keller-NAS", "/srv", "pw");
  home_.Put(vault);
  // No item has this random ID, so the lookup in maybeNotify finds nothing and the message shows
  // the ID itself. The vault is stored and appears by name.
  const std::string deleted_item = Uuid::NewRandom().String();
  Start("all", "all");
  testkit::LogCapture logs;
  home_.engine().NotifyJob(Job("error", deleted_item, vault.ID.String()));
  const auto caller = std::this_thread::get_id();
  home_.engine().Shutdown();
  ASSERT_EQ(sent_.mails.size(), 1u);
  ASSERT_EQ(sent_.telegrams.size(), 1u);
  EXPECT_EQ(sent_.mails[0].Password, "smtp-secret");
  EXPECT_EQ(sent_.mails[0].Host, "mail.example");
  EXPECT_EQ(sent_.mails[0].Port, 465);
  EXPECT_EQ(sent_.mails[0].To, "ops@example.org");
  // The stored token cannot be opened, yet the send took place, with an empty token.
  EXPECT_EQ(sent_.telegrams[0].Token, "");
  EXPECT_EQ(sent_.telegrams[0].ChatID, "42");
  EXPECT_NE(sent_.subjects[0].find(deleted_item), std::string::npos) << sent_.subjects[0];
  EXPECT_NE(sent_.texts[0].find("Keller-NAS"), std::string::npos) << sent_.texts[0];
  EXPECT_NE(sent_.texts[0].find(deleted_item), std::string::npos);
  // Either send may have come first, so the checks hold for both orders.
  ASSERT_EQ(sent_.threads.size(), 2u);
  EXPECT_NE(sent_.threads[0], sent_.threads[1]);
  EXPECT_NE(sent_.threads[0], caller);
  EXPECT_NE(sent_.threads[1], caller);
  EXPECT_TRUE(logs.Has("WARN job notification telegram failed job=job-1 err=\"telegram down\""));
}

// A stop gives the sends still running until its deadline, then gives them
// up, each with a line that says so; one that ended in time is no loss.
TEST(NotifyEnd, SendsNotDoneByTheDeadlineAreGivenUp) {
  EngineHome home;
  home.Settings([](model::Settings& s) {
    s.Email.Enabled = true;
    s.Email.Host = "mail.example";
    s.Email.Port = 25;
    s.Email.From = "a@example.org";
    s.Email.To = "b@example.org";
    s.Email.OnLevel = "all";
    s.Telegram.Enabled = true;
    s.Telegram.OnLevel = "all";
    s.Telegram.ChatID = "42";
  });
  Options o;
  // A server that never answers: the send ends only with its context.
  o.send_mail = [](const Context& ctx, const notify::Mail&, const std::string&, const std::string&) {
    // The sleep ends early when the context is cancelled, and its error then reaches
    // notificationFailed with the context done, which counts it as given up.
    return ctx.Sleep(std::chrono::minutes(5));
  };
  o.send_telegram = [](const Context&, const notify::Telegram&, const std::string&) { return Result<void>{}; };
  home.Start(std::move(o));
  testkit::LogCapture logs;
  model::JobRecord rec;
  rec.ID = "job-2";
  rec.Type = "backup";
  rec.Status = "success";
  home.engine().NotifyJob(rec);
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  // This waits until the deadline, cancels, then waits for the tasks again, so the mail's log line
  // and count are in place on return.
  home.engine().EndNotifications(deadline);
  EXPECT_GE(Clock::now(), deadline);
  // Only the mail counts: the Telegram sender succeeded at once and therefore leaves no log line
  // either.
  EXPECT_EQ(home.engine().NotificationsGivenUp(), 1u);
  EXPECT_TRUE(logs.Has("WARN job notification e-mail given up job=job-2 err=\"context canceled\"")) << logs.text();
  EXPECT_FALSE(logs.Has("telegram")) << logs.text();
}

}  // namespace
}  // namespace corvid::engine
