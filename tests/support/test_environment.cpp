// What every test of this binary starts from, set in this one place rather than test by test:
//
// - Under CTest (TMPDIR names the build tree's test-tmp folder, TARVO_TEST_TMP_ROOT), the process takes a
//   temporary folder of its own below it and names that in TMPDIR, so two CTest runs of one build tree never
//   share one; the programs it starts, this binary run again among them, are handed that folder.
//   The folder is held by a lock on "<folder>.lock" for as long as the process or any child it started
//   lives; cmake/test_tmp.cmake removes only folders whose lock is free, so what a killed test left goes
//   with a later run's clean-up, never under a test still running.
// - Each test gets a folder of its own for the environment's folders: every variable the program reads for
//   a folder is either cleared (the program then falls back to the home folder) or names that folder, so no
//   test reads or writes the user's data, journals, inbox or trash, whatever the starter's environment
//   holds. A test that needs one of them set sets it itself (EnvGuard); all goes back when the test ends.
// - Each test's log lines go to a log file in that folder, never into the one beside the executable that
//   every test process of the build shares.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fs_fixture.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo::testing {
namespace {

// The variables the program reads for a folder that a user's environment may hold, cleared for every test.
// On Windows XDG_DATA_HOME and HOME stay: there they are Wine's own (its recycle bin lies below them, in a
// home test-windows.sh makes for the run) and the program reaches them only after LOCALAPPDATA.
constexpr const char* kCleared[] = {
    "TARVO_DATA_DIR", "TARVO_FEEDBACK_INBOX", "TARVO_DIR",      "TALVERIN_TARVO",
    "XDG_STATE_HOME", "XDG_CONFIG_HOME",      "XDG_CACHE_HOME",
#ifndef _WIN32
    "XDG_DATA_HOME",  "LOCALAPPDATA",
#endif
};

#ifndef _WIN32
// The process's own folder below `root`: "<root>/p<pid>-XXXXXX", made only once "<folder>.lock" is locked
// (an open file description lock: forked and started children share it, and it goes when the last of them
// ends). A clean-up that locked the file first, or removed it before the lock was taken, makes us try a new
// name.
class RunFolder {
 public:
  explicit RunFolder(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    for (int attempt = 0; attempt < 100 && folder_.empty(); ++attempt) {
      std::string lock = (root / ("p" + std::to_string(::getpid()) + "-XXXXXX.lock")).string();
      const int fd = ::mkstemps(lock.data(), 5);
      if (fd < 0) break;
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      struct stat held {
      }, named{};
      if (::fcntl(fd, F_OFD_SETLK, &whole) != 0 || ::fstat(fd, &held) != 0 ||
          ::stat(lock.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(fd);
        continue;
      }
      const std::string folder = lock.substr(0, lock.size() - 5);
      if (::mkdir(folder.c_str(), 0700) != 0) {
        ::unlink(lock.c_str());
        ::close(fd);
        continue;
      }
      folder_ = folder;
      lock_ = lock;
      fd_ = fd;
    }
  }
  ~RunFolder() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    ::unlink(lock_.c_str());
    ::close(fd_);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  std::string lock_;
  int fd_ = -1;
};
#endif

class TestEnvironment : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
#ifdef TARVO_TEST_TMP_ROOT
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || fs::path(tmpdir) != fs::path(TARVO_TEST_TMP_ROOT)) return;
    run_folder_ = std::make_unique<RunFolder>(TARVO_TEST_TMP_ROOT);
    if (run_folder_->folder().empty()) {
      std::fprintf(stderr, "no temporary folder of this test could be made under %s\n", TARVO_TEST_TMP_ROOT);
      std::exit(1);
    }
    ::setenv("TMPDIR", run_folder_->folder().c_str(), 1);
#endif
  }

  void OnTestStart(const ::testing::TestInfo&) override {
    own_ = std::make_unique<TempDir>();
    // The log beside the executable is shared by every test process of the build: each test logs into its
    // own folder instead, and one that reads the log reads only its own lines.
    log_ = std::make_unique<telemetry::LogPathOverride>(own_->path() / "tarvo.log");
    env_ = std::make_unique<EnvGuard>();
    for (const char* name : kCleared) env_->set(name, static_cast<const char*>(nullptr));
#ifdef _WIN32
    const fs::path profile = own_->path() / "profile";
    fs::create_directories(profile / "AppData" / "Local");
    env_->set("USERPROFILE", path_text(profile).c_str());
    env_->set("LOCALAPPDATA", path_text(profile / "AppData" / "Local").c_str());
#else
    const fs::path home = own_->path() / "home";
    fs::create_directories(home);
    env_->set("HOME", home.c_str());
#endif
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    env_.reset();
    log_.reset();
    own_.reset();
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override {
#ifdef TARVO_TEST_TMP_ROOT
    run_folder_.reset();
#endif
  }

 private:
#ifdef TARVO_TEST_TMP_ROOT
  std::unique_ptr<RunFolder> run_folder_;
#endif
  std::unique_ptr<TempDir> own_;
  std::unique_ptr<telemetry::LogPathOverride> log_;
  std::unique_ptr<EnvGuard> env_;
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestEnvironment);
  return true;
}();

}  // namespace
}  // namespace tarvo::testing
