// The result channels of background jobs: one unbounded channel per job run, whose sending end moves into the
// job's thread and whose receiving end the window keeps and polls without blocking; and the locked slot into
// which the feedback jobs put their outcome.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "feedback/feedback.hpp"

namespace tarvo {

// The message of most jobs: the engine's value, or one error text in chain form.
template <class T>
using JobResult = std::expected<T, std::string>;

// What one poll of a receiver finds.
enum class ChannelPoll { Message, Empty, Disconnected };

template <class M>
class JobSender;
template <class M>
class JobReceiver;

namespace detail {
template <class M>
struct ChannelCore {
  std::mutex lock;
  std::deque<M> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending end, moved into the job's thread. Releasing every sender without a message disconnects the
// channel.
template <class M>
class JobSender {
 public:
  JobSender() = default;
  JobSender(const JobSender& other) : core_(other.core_) { attach(); }
  JobSender(JobSender&& other) noexcept : core_(std::move(other.core_)) {}
  JobSender& operator=(JobSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~JobSender() { detach(); }

  // Queues `message`; false (and the message dropped) when the receiver has been released.
  bool send(M message) {
    if (!core_) return false;
    std::lock_guard guard(core_->lock);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(message));
    return true;
  }

 private:
  template <class T>
  friend std::pair<JobSender<T>, JobReceiver<T>> make_job_channel();
  explicit JobSender(std::shared_ptr<detail::ChannelCore<M>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard guard(core_->lock);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    std::lock_guard guard(core_->lock);
    --core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<M>> core_;
};

// The receiving end, kept in the application state and polled once per frame.
template <class M>
class JobReceiver {
 public:
  JobReceiver() = default;
  JobReceiver(const JobReceiver&) = delete;
  JobReceiver& operator=(const JobReceiver&) = delete;
  JobReceiver(JobReceiver&& other) noexcept : core_(std::move(other.core_)) {}
  JobReceiver& operator=(JobReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~JobReceiver() { release(); }

  // Takes the oldest message into `out` without waiting; Disconnected once every sender is gone and the queue
  // is empty.
  ChannelPoll try_receive(std::optional<M>& out) {
    if (!core_) return ChannelPoll::Disconnected;
    std::lock_guard guard(core_->lock);
    if (!core_->queue.empty()) {
      out.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
      return ChannelPoll::Message;
    }
    return core_->senders == 0 ? ChannelPoll::Disconnected : ChannelPoll::Empty;
  }

 private:
  template <class T>
  friend std::pair<JobSender<T>, JobReceiver<T>> make_job_channel();
  explicit JobReceiver(std::shared_ptr<detail::ChannelCore<M>> core) : core_(std::move(core)) {}
  void release() {
    if (!core_) return;
    std::lock_guard guard(core_->lock);
    core_->receiver_alive = false;
    core_->queue.clear();
  }
  std::shared_ptr<detail::ChannelCore<M>> core_;
};

// A fresh channel for one job run.
template <class M>
std::pair<JobSender<M>, JobReceiver<M>> make_job_channel() {
  auto core = std::make_shared<detail::ChannelCore<M>>();
  return {JobSender<M>(core), JobReceiver<M>(core)};
}

// The message of the drive channel, shared by the holder probe and the eject.
struct DriveHolders {
  std::string text;  // the holder report, or the probe's error text
};
struct DriveEject {
  std::string message;  // the verdict line, then one indented line per step
  bool failed = false;
};
using DriveEvent = std::variant<DriveHolders, DriveEject>;

// The locked slot of the feedback jobs: nothing, or the latest outcome not yet taken by the window.
struct FeedbackSlotData {
  std::mutex lock;
  std::optional<JobResult<FeedbackOutcome>> value;
};
using FeedbackSlot = std::shared_ptr<FeedbackSlotData>;

// Replaces whatever the slot holds with `outcome`.
inline void put_feedback(FeedbackSlotData& slot, JobResult<FeedbackOutcome> outcome) {
  std::lock_guard guard(slot.lock);
  slot.value = std::move(outcome);
}

// Takes the slot's content out, leaving it empty.
inline std::optional<JobResult<FeedbackOutcome>> take_feedback(FeedbackSlotData& slot) {
  std::lock_guard guard(slot.lock);
  return std::exchange(slot.value, std::nullopt);
}

}  // namespace tarvo
