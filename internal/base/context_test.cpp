/*
 * Exercises the context tree through its public interface: propagation, deadlines, callbacks,
 * descriptors and sleeping. Cancellation comes from direct calls, helper threads and real timers,
 * and is observed through Err, poll or a flag set in a callback. Waits that should end early get
 * limits far above the expected delay, so a slow machine does not fail them but a lost wakeup
 * does.
 */
#include "base/context.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace corvid {
namespace {

using namespace std::chrono_literals;

// A timeout of 0 only samples the current state; running out of time or a poll error counts as not
// readable.
bool Readable(int fd, int timeout_ms) {
  struct pollfd p {fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithTimeout(child.ctx, 1h);
  auto sibling = WithCancel(parent.ctx);
  EXPECT_FALSE(grandchild.ctx.Err().has_value());

  child.cancel();
  // Fatal on failure, because the next line dereferences the optional.
  ASSERT_TRUE(grandchild.ctx.Err().has_value());
  EXPECT_TRUE(grandchild.ctx.Err()->Is(ErrCancelled));
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_FALSE(sibling.ctx.Done());

  parent.cancel();
  EXPECT_TRUE(sibling.ctx.Done());
  auto late = WithCancel(parent.ctx);  // made from a cancelled parent: done at once
  EXPECT_TRUE(late.ctx.Err()->Is(ErrCancelled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, TimeoutGivesDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ScopedCancel guard(cancel);
  // Waiting on the descriptor rather than polling Err proves that the timer itself cancels: fd()
  // does not look at the deadline, whereas Err would cancel an expired context on its own.
  ASSERT_TRUE(Readable(ctx.fd(), 30000)) << "deadline never fired";
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), Clock::duration::zero());
  cancel();  // cancelling afterwards keeps the first reason
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  // Children of an expired context report its reason.
  EXPECT_TRUE(WithCancel(ctx).ctx.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineIsTheEarlier) {
  auto parent = WithTimeout(Context::Background(), 1h);
  auto longer = WithTimeout(parent.ctx, 10h);
  auto shorter = WithTimeout(parent.ctx, 1min);
  auto plain = WithCancel(parent.ctx);
  // Exact equality holds because a child with a later deadline, or none, copies the parent's time
  // point.
  EXPECT_EQ(longer.ctx.Deadline(), parent.ctx.Deadline());
  EXPECT_EQ(plain.ctx.Deadline(), parent.ctx.Deadline());
  ASSERT_TRUE(shorter.ctx.Deadline().has_value());
  EXPECT_LT(*shorter.ctx.Deadline(), *parent.ctx.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
  EXPECT_FALSE(Context::Background().Remaining().has_value());

  auto quick = WithTimeout(Context::Background(), 20ms);
  // Asks for 1h but inherits the 20ms limit, so its descriptor must fire long before the 30s poll
  // limit.
  auto slow_child = WithTimeout(quick.ctx, 1h);
  ASSERT_TRUE(Readable(slow_child.ctx.fd(), 30000));
  EXPECT_TRUE(slow_child.ctx.Err()->Is(ErrDeadlineExceeded));
  for (auto* c : {&parent, &longer, &shorter, &plain, &quick, &slow_child}) c->cancel();
}

TEST(ContextTest, OnCancelRunsOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto reg = ctx.OnCancel([&] { ++runs; });
  std::vector<std::thread> cancellers;
  // Four threads race to cancel. One gets past the done check and runs the callback before its
  // call returns, so after the joins the count is final.
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([c = cancel] { c(); });
  for (auto& t : cancellers) t.join();
  cancel();
  EXPECT_EQ(runs.load(), 1);

  // Already done: runs at once, in this thread, before OnCancel returns.
  bool ran_here = false;
  auto me = std::this_thread::get_id();
  auto reg2 = ctx.OnCancel([&] { ran_here = std::this_thread::get_id() == me; });
  EXPECT_TRUE(ran_here);

  bool never = false;
  // The root stores no callback and hands back an empty registration.
  auto reg3 = Context::Background().OnCancel([&] { never = true; });
  EXPECT_FALSE(never);
}

TEST(ContextTest, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnCancel([&] { ran = true; });
  }  // destroyed: unregistered
  auto reg2 = ctx.OnCancel([&] { ran = true; });
  reg2.Release();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ReleaseWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  // The started flag guarantees that the callback is running when Release is called, and the 200ms
  // pause leaves time for a Release that fails to wait to be caught with finished still false.
  auto reg = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.Release();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  canceller.join();

  // Releasing from inside the callback itself does not deadlock.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // Declared before registering because the callback refers to it, and assigned before cancel2 so
  // that Release finds a live id.
  CancelRegistration self;
  self = ctx2.OnCancel([&] { self.Release(); });
  cancel2();
}

TEST(ContextTest, FdBecomesReadable) {
  EXPECT_EQ(Context::Background().fd(), -1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.fd();
  ASSERT_GE(fd, 0);
  // Repeated calls share one descriptor per context.
  EXPECT_EQ(ctx.fd(), fd);
  EXPECT_FALSE(Readable(fd, 0));
  cancel();
  EXPECT_TRUE(Readable(fd, 0));
  EXPECT_TRUE(Readable(fd, 0));  // stays readable for every waiter

  auto [done_ctx, done_cancel] = WithCancel(Context::Background());
  done_cancel();
  EXPECT_TRUE(Readable(done_ctx.fd(), 0));  // made after cancelling
}

TEST(ContextTest, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  auto r = ctx.Sleep(60s);
  // Joined before the fatal assertion, since leaving the test with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled));
  // Half the requested 60s: passing means the sleep was cut short by the cancel at about 50ms.
  EXPECT_LT(Clock::now() - start, 30s);

  // A sleep that runs its full length on a live context returns success.
  EXPECT_TRUE(Context::Background().Sleep(1ms));
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), 20ms);
  ScopedCancel guard(short_cancel);
  // Here no one calls cancel; the 20ms deadline ends the sleep and supplies the error.
  auto timed = short_ctx.Sleep(60s);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace corvid
