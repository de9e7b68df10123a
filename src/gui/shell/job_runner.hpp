// The two halves every background job shares. The launcher's half starts the body on a detached job thread
// and refuses through the status message when no thread can be had. The body's half runs one engine
// operation, turns its failure into one text in chain form (an exception as well: a throwing engine is our
// own fault, reported as such, never a crash), sends exactly one message and asks the window to repaint.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "base/base.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/shell/jobs.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// The error text of a job whose engine threw `what` instead of returning an error.
std::string internal_failure_text(std::string_view job, std::string_view what);

// The value of `operation` (which returns a Result), or the chain form of its error; anything it throws
// becomes internal_failure_text, so exactly one outcome always comes back.
template <class T, class Operation>
JobResult<T> run_guarded(std::string_view job, Operation&& operation) {
  try {
    Result<T> outcome = std::forward<Operation>(operation)();
    if (outcome) return JobResult<T>(std::move(*outcome));
    return std::unexpected(outcome.error().chain());
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being torn down must finish unwinding
#endif
  } catch (const std::exception& e) {
    return std::unexpected(internal_failure_text(job, e.what()));
  } catch (...) {
    return std::unexpected(internal_failure_text(job, "an unknown exception"));
  }
}

// Sends the one message of a run (dropped without a word when the window has let go of the receiver), then
// asks the window to repaint so the frame that takes it in follows soon even when the window is idle.
template <class M>
void deliver(JobSender<M>& sender, M message, const ui::Context& ctx) {
  sender.send(std::move(message));
  ctx.request_repaint();
}

// One poll of an optional receiver: the message when one arrived; the receiver is dropped on a message and
// on a disconnection (`ended` tells the two apart from "nothing yet").
template <class M>
std::optional<M> poll(Receiver<M>& receiver, bool& ended) {
  ended = false;
  if (!receiver) return std::nullopt;
  std::optional<M> message;
  if (receiver->try_receive(message) == ChannelPoll::Empty) return std::nullopt;
  receiver.reset();
  ended = true;
  return message;
}

// Starts `body` on a job thread of the state's job group; `cancel`, the cancel flag of the job's progress
// record, is set when the window closes; `end` says whether the close may leave it running. When the system
// refuses a thread, sets the failure status naming `job` and returns false; the caller then changes nothing
// else, so the state stays as it was.
bool start_job_thread(AppState& state, std::string_view job, std::function<void()> body,
                      CancelFlag cancel = nullptr, JobEnd end = JobEnd::WaitToEnd);

// True when every root the user added still exists. Otherwise logs each missing one, sets the failure
// status "<n> <noun>(s) do not exist - remove them and retry" and returns false, before any job starts.
bool all_roots_exist(AppState& state, std::string_view noun);

}  // namespace tarvo
