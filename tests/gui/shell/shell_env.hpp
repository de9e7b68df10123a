// What the shell's job tests share: a data folder, a local application-data folder and a log file of their
// own under a fresh temporary folder, so nothing reaches the real home; a folder of files with duplicates;
// and frames pumped until a job's outcome has been taken in.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/fs_fixture.hpp"
#include "gui/shell/scan_jobs.hpp"
#include "gui/ui/harness.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo::testing {

// Waits (without frames) until `done` holds, for at most `limit`.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kPatience) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class ShellEnv {
 public:
  ShellEnv() {
    fs::create_directories(data());
    env_.set("TARVO_DATA_DIR", data().c_str());
    env_.set("LOCALAPPDATA", data().c_str());
    log_ = std::make_unique<telemetry::LogPathOverride>(tmp_ / "tarvo.log");
  }
  // A checkpoint save still running would read the restored environment and write into the real home.
  ~ShellEnv() {
    wait_until([] { return checkpoint_saves_running() == 0; });
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path dir() const { return tmp_.path(); }

  // The log file's lines without their "HH:MM:SS " time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_all(tmp_ / "tarvo.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 9 ? line.substr(9) : line);
    return lines;
  }
  bool logged(std::string_view prefix) const {
    for (const std::string& line : log_lines())
      if (line.starts_with(prefix)) return true;
    return false;
  }

 private:
  TempDir tmp_;
  EnvGuard env_;
  std::unique_ptr<telemetry::LogPathOverride> log_;
};

// A folder holding one pair of identical files (in different subfolders) and one unique file.
inline void write_duplicates(const fs::path& root) {
  write_file(root / "a.txt", "the same words twice\n");
  write_file(root / "sub" / "a copy.txt", "the same words twice\n");
  write_file(root / "unique.txt", "only once\n");
}

// Two 64 KiB files that share all but a small middle stretch: a near-duplicate pair.
inline void write_near_pair(const fs::path& root) {
  std::string bytes(65536, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  write_file(root / "draft.txt", bytes);
  for (size_t i = 30000; i < 31000; ++i) bytes[i] = 'Z';
  write_file(root / "draft edited.txt", bytes);
}

// Runs frames until `done` holds, for at most `limit`; false when it never did.
template <class Done>
bool pump_until(ui::Harness& h, Done done, std::chrono::milliseconds limit = kPatience) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.frame();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tarvo::testing
