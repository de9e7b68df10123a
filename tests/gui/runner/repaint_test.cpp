#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui/runner/repaint.hpp"

namespace tarvo::runner {
namespace {

using namespace std::chrono_literals;
using Clock = RepaintSchedule::Clock;

// A schedule on a clock the test moves, counting the wake-ups it posts.
struct Fixture {
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::atomic<int> wakes = 0;
  RepaintSchedule schedule{[this] { return now; }, [this] { ++wakes; }};
};

TEST(RepaintSchedule, DelayedRequestOnTheWindowThreadOnlyMovesTheWaitsEnd) {
  Fixture f;
  EXPECT_FALSE(f.schedule.due());  // nothing asked: the loop waits for input alone
  f.schedule.request_after(500ms);
  EXPECT_EQ(f.wakes, 0);  // waking the loop now would draw at once and turn the delay into a busy loop
  ASSERT_TRUE(f.schedule.due());
  EXPECT_EQ(*f.schedule.due(), f.now + 500ms);

  f.now += 499ms;
  EXPECT_FALSE(f.schedule.take_due());
  f.now += 1ms;
  EXPECT_TRUE(f.schedule.take_due());
  EXPECT_FALSE(f.schedule.due());  // served once
  EXPECT_FALSE(f.schedule.take_due());
}

TEST(RepaintSchedule, EarliestRequestWinsAndLaterOnesDoNotPostponeIt) {
  Fixture f;
  f.schedule.request_after(120ms);
  f.schedule.request_after(500ms);
  EXPECT_EQ(*f.schedule.due(), f.now + 120ms);
  f.schedule.request_after(16ms);
  EXPECT_EQ(*f.schedule.due(), f.now + 16ms);
  f.schedule.request_after(-5ms);  // a negative delay means at once
  EXPECT_EQ(*f.schedule.due(), f.now);
  EXPECT_TRUE(f.schedule.take_due());
  EXPECT_EQ(f.wakes, 0);
}

TEST(RepaintSchedule, RequestFromAJobThreadWakesTheLoopOnlyWhenItIsEarlier) {
  Fixture f;
  auto from_job = [&](std::chrono::milliseconds delay) {
    std::thread([&] { f.schedule.request_after(delay); }).join();
  };
  from_job(0ms);
  EXPECT_EQ(f.wakes, 1);
  EXPECT_TRUE(f.schedule.take_due());

  f.schedule.request_after(100ms);  // the window thread's own pacing
  from_job(300ms);                  // the loop already wakes earlier: nothing to interrupt
  EXPECT_EQ(f.wakes, 1);
  from_job(20ms);
  EXPECT_EQ(f.wakes, 2);
  EXPECT_EQ(*f.schedule.due(), f.now + 20ms);

  f.schedule.shut_down();  // the toolkit is going away: nothing may reach it any more
  from_job(0ms);
  f.schedule.request_after(0ms);
  EXPECT_EQ(f.wakes, 2);
  EXPECT_EQ(*f.schedule.due(), f.now + 20ms);
}

}  // namespace
}  // namespace tarvo::runner
