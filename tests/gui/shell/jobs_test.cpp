/*
 * Checks the channel that carries a background job's result to the frame loop, and the slot that
 * holds feedback outcomes. A receiver polls without blocking. It reports Empty while its sender
 * lives and has sent nothing, Message for a sent value, and Disconnected once the sender is gone
 * and nothing is left. A send returns false once the receiver has been destroyed. The feedback
 * slot keeps one untaken outcome, and a later put replaces it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "gui/shell/jobs.hpp"

namespace tarvo {
namespace {

TEST(JobChannelTest, MessageThenEmptyThenDisconnected) {
  auto [tx, rx] = make_job_channel<JobResult<int>>();
  std::optional<JobResult<int>> got;
  EXPECT_EQ(rx.try_receive(got), ChannelPoll::Empty);
  std::thread job([tx = std::move(tx)]() mutable { tx.send(std::unexpected(std::string("disk full"))); });
  // Joining here means both the send and the sender's release have finished before the polls
  // below, so Message then Disconnected is the only possible order.
  job.join();
  ASSERT_EQ(rx.try_receive(got), ChannelPoll::Message);
  EXPECT_EQ(got->error(), "disk full");
  EXPECT_EQ(rx.try_receive(got), ChannelPoll::Disconnected);
}

TEST(JobChannelTest, SenderReleasedWithoutMessageDisconnects) {
  auto [tx, rx] = make_job_channel<int>();
  { auto gone = std::move(tx); }
  std::optional<int> got;
  EXPECT_EQ(rx.try_receive(got), ChannelPoll::Disconnected);
  EXPECT_FALSE(got.has_value());
}

TEST(JobChannelTest, ReplacedReceiverDropsTheOldRunsMessage) {
  auto [old_tx, old_rx] = make_job_channel<int>();
  std::optional<JobReceiver<int>> field = std::move(old_rx);
  auto [new_tx, new_rx] = make_job_channel<int>();
  field = std::move(new_rx);  // a second launch replaces the receiver
  // The assignment above destroyed the old receiver, so the old run's send is refused instead of
  // being queued where the new receiver could see it.
  EXPECT_FALSE(old_tx.send(1));
  EXPECT_TRUE(new_tx.send(2));
  std::optional<int> got;
  ASSERT_EQ(field->try_receive(got), ChannelPoll::Message);
  EXPECT_EQ(*got, 2);
}

TEST(FeedbackSlotTest, LaterOutcomeReplacesAnUntakenOne) {
  FeedbackSlot slot = std::make_shared<FeedbackSlotData>();
  put_feedback(*slot, std::unexpected(std::string("first")));
  FeedbackOutcome second;
  second.folder = "/fb/2";
  put_feedback(*slot, second);
  auto taken = take_feedback(*slot);
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->folder, fs::path("/fb/2"));
  EXPECT_FALSE(take_feedback(*slot).has_value());
}

}  // namespace
}  // namespace tarvo
