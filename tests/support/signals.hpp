// Tests that send signals set first what those signals do: whoever started the test binary may have left one
// ignored (nohup, a shell's background job ignores SIGINT) or blocked, and the program keeps an ignored one
// ignored on purpose. Linux only.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace tarvo::testing {

// For its life, the signals act by default and are not blocked in the calling thread; what was there before
// comes back when it goes.
class DefaultSignals {
 public:
  explicit DefaultSignals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) {
      struct sigaction dfl {
      }, before{};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      if (::sigaction(sig, &dfl, &before) == 0) saved_.emplace_back(sig, before);
      sigaddset(&set, sig);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &set, &mask_before_);
  }
  ~DefaultSignals() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
  }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
  sigset_t mask_before_;
};

// The same for a program posix_spawn starts: the signals at their default and unblocked in it, whatever
// this process does with them.
inline void default_signals_in_child(posix_spawnattr_t& attr, std::initializer_list<int> signals) {
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig : signals) {
    sigaddset(&defaults, sig);
    sigdelset(&mask, sig);
  }
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace tarvo::testing
