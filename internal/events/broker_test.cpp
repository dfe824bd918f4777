#include "events/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

namespace corvid::events {
namespace {

using namespace std::chrono_literals;

model::Progress ProgressOf(const std::string& job, double percent) {
  model::Progress p;
  p.JobID = job;
  p.PercentDone = percent;
  return p;
}

model::JobRecord Done(const std::string& id) {
  model::JobRecord j;
  j.ID = id;
  j.Status = "success";
  return j;
}

// Drains a queue without waiting: "kind:job" per event.
std::vector<std::string> Drain(EventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.TryPop()) {
    const model::Event& ev = **e;
    out.push_back(ev.Kind + ":" + (ev.Kind == "done" ? ev.Job->ID : ev.Progress->JobID));
  }
  return out;
}

TEST(BrokerTest, WithoutSubscribersPublishingDoesNothing) {
  auto b = NewBroker();
  b->JobProgress(ProgressOf("a", 1));
  b->JobDone(Done("a"));
}

TEST(BrokerTest, EventsCarryPrivateCopies) {
  Broker b;
  auto sub = b.Subscribe(4);
  model::JobRecord j = Done("job");
  b.JobDone(j);
  j.ID = "changed";  // the publisher's later changes are not seen
  auto e = sub.queue->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->Kind, "done");
  ASSERT_TRUE((*e)->Job);
  EXPECT_EQ((*e)->Job->ID, "job");
  EXPECT_FALSE((*e)->Progress);
}

TEST(BrokerTest, FullQueueDropsProgressButKeepsItsContent) {
  Broker b;
  auto sub = b.Subscribe(2);
  b.JobProgress(ProgressOf("p1", 1));
  EXPECT_EQ(sub.queue->size(), 1u);
  b.JobProgress(ProgressOf("p2", 2));  // one held, room for one more
  b.JobProgress(ProgressOf("p3", 3));  // full: dropped
  EXPECT_EQ(Drain(*sub.queue), (std::vector<std::string>{"progress:p1", "progress:p2"}));
}

TEST(BrokerTest, DoneEvictsTheOldestQueuedEvent) {
  Broker b;
  auto sub = b.Subscribe(2);
  b.JobProgress(ProgressOf("p1", 1));
  b.JobProgress(ProgressOf("p2", 2));
  b.JobDone(Done("d1"));
  EXPECT_EQ(Drain(*sub.queue), (std::vector<std::string>{"progress:p2", "done:d1"}));

  b.JobDone(Done("d1"));
  b.JobDone(Done("d2"));
  b.JobDone(Done("d3"));  // done displaces done too: the newest survive
  EXPECT_EQ(Drain(*sub.queue), (std::vector<std::string>{"done:d2", "done:d3"}));
}

TEST(BrokerTest, HandOverQueueWithoutReaderDropsEvenDone) {
  Broker b;
  auto sub = b.Subscribe(0);
  b.JobDone(Done("d"));  // nothing to evict and nobody waiting: dropped, no hang
  EXPECT_EQ(sub.queue->size(), 0u);

  // With a reader waiting, the hand-over succeeds.
  std::atomic<bool> got{false};
  std::thread reader([&] {
    auto e = sub.queue->Pop(Context::Background());
    got = e.has_value() && (*e)->Job->ID == "d2";
  });
  // Offered until the reader waits: it may take a while to start.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !got && std::chrono::steady_clock::now() < end;) {
    b.JobDone(Done("d2"));
    if (got) break;
    std::this_thread::sleep_for(1ms);
  }
  if (!got) b.Unsubscribe(sub.id);  // wakes the reader: the test fails, it does not hang
  reader.join();
  EXPECT_TRUE(got);
}

TEST(BrokerTest, StuckSubscriberNeverBlocksPublishers) {
  Broker b;
  constexpr int kPublishers = 4, kEach = 2000;
  auto stuck = b.Subscribe(1);  // never read
  auto live = b.Subscribe(kPublishers * (kEach + 1));  // room for everything
  std::vector<std::thread> threads;
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) b.JobProgress(ProgressOf("t" + std::to_string(t), i));
      b.JobDone(Done("t" + std::to_string(t)));
    });
  }
  for (auto& th : threads) th.join();
  // The stuck queue holds one event, a "done" one (each done displaced the rest).
  auto kept = Drain(*stuck.queue);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("done:", 0), 0u);
  // The live subscriber gets every event, per publisher in publishing
  // order, each "done" after its progress.
  std::map<std::string, double> last;
  std::map<std::string, int> progress;
  std::set<std::string> done;
  while (auto e = live.queue->TryPop()) {
    if ((*e)->Kind != "progress") {
      EXPECT_EQ(progress[(*e)->Job->ID], kEach) << "done before all progress of " << (*e)->Job->ID;
      done.insert((*e)->Job->ID);
      continue;
    }
    const auto& p = *(*e)->Progress;
    EXPECT_EQ(done.count(p.JobID), 0u) << "progress after done";
    auto it = last.find(p.JobID);
    if (it != last.end()) {
      EXPECT_GT(p.PercentDone, it->second);
    }
    last[p.JobID] = p.PercentDone;
    ++progress[p.JobID];
  }
  EXPECT_EQ(progress.size(), static_cast<size_t>(kPublishers));
  for (const auto& [job, n] : progress) EXPECT_EQ(n, kEach) << job;
  EXPECT_EQ(done.size(), static_cast<size_t>(kPublishers));
}

TEST(BrokerTest, UnsubscribeClosesTheQueueAndWakesItsReader) {
  Broker b;
  auto sub = b.Subscribe(4);
  std::thread reader([&] { EXPECT_FALSE(sub.queue->Pop(Context::Background()).has_value()); });
  std::this_thread::sleep_for(20ms);
  b.Unsubscribe(sub.id);
  reader.join();
  b.JobDone(Done("after"));
  EXPECT_EQ(sub.queue->size(), 0u);
  b.Unsubscribe(sub.id);  // unknown now: nothing happens
  EXPECT_NE(b.Subscribe(1).id, sub.id);
}

TEST(BrokerTest, PopReturnsWhenTheContextEnds) {
  EventQueue q(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ScopedCancel guard(cancel);
  EXPECT_FALSE(q.Pop(ctx).has_value());
}

}  // namespace
}  // namespace corvid::events
