// The session's end during a hard-link run on a volume without the one-step exchange of two names: the
// session manager's SIGTERM and SIGHUP arrive back to back while a copy's name stands empty, between two of
// its name changes. Taken as one close, as the window takes it, they stop the run at the cancel between two
// copies: every name is in place and the run's journal says none of its names stands any more.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hash/hash.hpp"
#include "platform/end_request.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/signals.hpp"
#endif

namespace tarvo {
namespace {

using testing::inode_of;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

#ifndef _WIN32  // POSIX signals in a forked child: see tests/windows-not-yet-ported.txt

// The last line of a journal.
std::string last_line(const fs::path& journal) {
  std::string text = read_file(journal);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

TEST(SessionEndDuringRelink, SigtermAndSighupTogetherStopTheRunBetweenTwoCopies) {
  struct Volume {
    const char* name;
    std::vector<std::pair<const char*, int>> faults;
  };
  const Volume volumes[] = {
      {"no exchange", {{"exchange", EINVAL}}},
      {"no exchange and no rename that refuses a taken name",
       {{"exchange", EINVAL}, {"rename_noreplace", EINVAL}}},
  };
  const std::string content = "the scanned bytes\n";
  const size_t copies = 12;
  const size_t signalled_at = 5;  // the copy whose name stands empty when the signals come
  // The copy under way when the close came is finished, and not one more is begun.
  const size_t linked = signalled_at + 1;

  for (const Volume& volume : volumes) {
    SCOPED_TRACE(volume.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path keep = root / "k" / "keep.bin";
    write_file(keep, content);
    RemovalGroup group{keep, {}, 1, hash_file_full(keep).value()};
    std::vector<uint64_t> own;
    std::vector<std::string> names;
    for (size_t i = 0; i < copies; ++i) {
      names.push_back("c" + std::to_string(1000 + i) + ".bin");
      group.others.push_back(root / "d" / names.back());
      write_file(group.others.back(), content);
      own.push_back(inode_of(group.others.back()));
    }
    auto journal = create_undo_journal_file(root / "j");
    ASSERT_TRUE(journal) << journal.error().chain();
    const fs::path report = root / "report";

    std::vector<std::unique_ptr<platform::FaultGuard>> faults;
    for (const auto& [op, err] : volume.faults)
      faults.push_back(std::make_unique<platform::FaultGuard>(op, fs::path{}, err));
    const pid_t child = ::fork();
    if (child == 0) {
      // The signals act as they would in a program started plainly, whatever this one was started with.
      const testing::DefaultSignals by_default({SIGTERM, SIGHUP});
      // As the window wires it: the watch's close sets the jobs' cancel.
      std::atomic<bool> cancel{false};
      std::promise<void> closing;
      std::future<void> closed = closing.get_future();
      platform::EndRequestWatch watch([&](const char*) {
        cancel.store(true);
        closing.set_value();
      });
      bool sent = false;
      platform::NameChangeHook session_end([&](const platform::NameChange& c) {
        const fs::path& copy = group.others[signalled_at];
        std::error_code ec;
        if (sent || !c.after || fs::exists(fs::symlink_status(copy, ec))) return;
        sent = true;
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        // The close reaches the cancel on the watch's own thread; wait for it so the run's next read sees
        // it (a guard against a close that never comes, not a measure of time).
        (void)closed.wait_for(std::chrono::minutes(1));
      });
      const std::vector<GroupRemovalOutcome> out =
          remove_groups_extra_copies({&group, 1}, RemovalMode::Hardlink, *journal, &cancel);
      size_t ok = 0, handled = 0;
      bool cancelled = false;
      for (const GroupRemovalOutcome& o : out) {
        cancelled = cancelled || o.cancelled;
        handled += o.copies.size();
        for (const ExtraCopyResult& r : o.copies) ok += r.ok ? 1 : 0;
      }
      write_file(report, std::string(sent ? "signalled" : "never signalled") + ", told " + watch.what() +
                             ", cancelled " + (cancelled ? "yes" : "no") + ", " + std::to_string(handled) +
                             " handled, " + std::to_string(ok) + " linked");
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    faults.clear();
    EXPECT_FALSE(WIFSIGNALED(status)) << "the run was ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(read_file(report), "signalled, told SIGTERM, cancelled yes, " + std::to_string(linked) +
                                     " handled, " + std::to_string(linked) + " linked");
    // No name empty, none of the run's names left beside a copy.
    EXPECT_EQ(list_names(root / "d"), names);
    const uint64_t kept = inode_of(keep);
    for (size_t i = 0; i < copies; ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(read_file(group.others[i]), content);
      EXPECT_EQ(inode_of(group.others[i]), i < linked ? kept : own[i]);
    }
    EXPECT_EQ(read_file(keep), content);
    // The run's journal ends with the line that closes every name of the run.
    EXPECT_EQ(last_line(journal->path), run_names_settled_line());
  }
}

#endif

}  // namespace
}  // namespace tarvo
