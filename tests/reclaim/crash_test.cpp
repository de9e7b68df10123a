// Removals and merges killed outright at random moments: whatever point the kill lands on, every file that
// left its place is named in the undo journal and no half-written union file sits under its final name.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "hash/hash.hpp"
#include "merge/merge.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

#ifndef _WIN32  // every case kills a forked child: see tests/windows-not-yet-ported.txt
// Runs `work` in a child process; kills it with SIGKILL once `deadline` has passed since its start unless it
// ended before. Returns how long the child lived and whether it was killed.
std::pair<std::chrono::microseconds, bool> run_child(const std::function<void()>& work,
                                                     std::chrono::steady_clock::duration deadline) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return {};
  int status = 0;
  bool killed = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  const auto lived =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "the work failed: " << status;
  return {lived, killed};
}

// Runs `work` in a child process and kills it with SIGKILL after `delay` (or lets it finish when the delay
// is longer than the work). Returns how long the child lived.
std::chrono::microseconds run_and_kill(const std::function<void()>& work, std::chrono::microseconds delay) {
  return run_child(work, delay).first;
}

// Runs `work` in a child process to its end, however long that takes on a loaded machine: a child still
// going after the shared patience limit is a failure, and is killed. Returns how long the child lived.
std::chrono::microseconds run_to_end(const std::function<void()>& work) {
  const auto [lived, killed] = run_child(work, testing::kPatience);
  EXPECT_FALSE(killed) << "the work did not end within " << testing::kPatience.count() << " s";
  return lived;
}

// The value of `"key":"..."` in one journal line (paths here need no escapes).
std::string field(const std::string& line, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  size_t at = line.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  return line.substr(at, line.find('"', at) - at);
}

std::vector<std::string> journal_lines(const fs::path& journal) {
  const std::string text = read_file(journal);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn journal line";
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

bool holds(const fs::path& p, const std::string& content) {
  return !fs::is_symlink(p) && fs::is_regular_file(p) && read_file(p) == content;
}

TEST(CrashTest, KilledRemovalLeavesEveryMovedCopyInTheJournal) {
  const std::string content(4096, 'x');
  constexpr int kCopies = 8;
  std::mt19937 rng(20240614);
  for (RemovalMode mode : {RemovalMode::Quarantine, RemovalMode::Hardlink}) {
    SCOPED_TRACE(removal_mode_word(mode));
    std::chrono::microseconds full{0};
    for (int round = 0; round < 10; ++round) {
      TempDir tmp;
      const fs::path root = fs::canonical(tmp.path());
      const fs::path keep = root / "keep.bin";
      write_file(keep, content);
      RemovalGroup group{keep, {}, 1, *hash_file_full(keep)};
      for (int i = 0; i < kCopies; ++i) {
        group.others.push_back(root / ("d" + std::to_string(i)) / "copy.bin");
        write_file(group.others.back(), content);
      }
      auto journal = create_undo_journal_file(root / "journal");
      ASSERT_TRUE(journal);
      auto work = [&] { remove_group_extra_copies(group, mode, *journal); };
      // The first round runs to the end and measures the work; the others are killed somewhere inside it.
      const auto lived =
          round == 0 ? run_to_end(work)
                     : run_and_kill(work, std::chrono::microseconds(
                                              std::uniform_int_distribution<int64_t>(0, full.count())(rng)));
      if (round == 0) full = lived;

      const std::vector<std::string> lines = journal_lines(journal->path);
      EXPECT_TRUE(holds(keep, content));
      for (const fs::path& copy : group.others) {
        SCOPED_TRACE(copy.string() + " round " + std::to_string(round));
        if (holds(copy, content)) continue;
        // Gone from its place: the journal must say where its content is.
        bool found = false;
        for (const std::string& line : lines) {
          if (mode == RemovalMode::Quarantine && field(line, "from") == copy.string())
            found = found || holds(field(line, "to"), content);
          if (mode == RemovalMode::Hardlink && field(line, "path") == copy.string())
            found = found || holds(copy.string() + ".tarvo-tmp", content);
        }
        EXPECT_TRUE(found) << "a moved copy with no journal record";
      }
      if (round == 0) {
        // A finished run ends with one line that says no name of the run stands any more.
        ASSERT_EQ(lines.size(), static_cast<size_t>(kCopies) + 1);
        EXPECT_EQ(lines.back(), run_names_settled_line());
      }
    }
  }
}

TEST(CrashTest, KilledMergeNeverLeavesAPartialUnionFile) {
  std::string content;
  for (int i = 0; content.size() < (4u << 20); ++i) content += "line " + std::to_string(i) + "\n";
  std::mt19937 rng(614);
  std::chrono::microseconds full{0};
  for (int round = 0; round < 16; ++round) {
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    write_file(dir / "kept.txt", content);
    write_file(dir / "other.txt", content);
    ScanResult result;
    result.files = {FileRec{.path = dir / "kept.txt"}, FileRec{.path = dir / "other.txt"}};
    const Finding finding{.id = 1, .kind = FindingKind::Diverged, .keep = 0, .others = {1}};
    const fs::path output = dir / "kept.union.txt";
    auto journal = create_undo_journal_file(dir / "journal");
    ASSERT_TRUE(journal);
    auto work = [&] { (void)write_union_merge(result, finding, output, *journal); };
    // The first round runs to the end and measures the work; the others are killed somewhere inside it.
    const auto lived =
        round == 0 ? run_to_end(work)
                   : run_and_kill(work, std::chrono::microseconds(
                                            std::uniform_int_distribution<int64_t>(0, full.count())(rng)));
    if (round == 0) full = lived;

    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path part = dir / "kept.union.txt.tarvo-part";
    const std::vector<std::string> lines = journal_lines(journal->path);
    auto standing = read_undo_journal(journal->path);
    ASSERT_TRUE(standing) << standing.error().chain();
    bool union_recorded = false;
    for (const UndoRecord& record : *standing) {
      const auto& w = std::get<UndoRecord::Write>(record.change);
      if (w.path == output) union_recorded = w.hash != kTemporaryHash;
    }
    if (fs::exists(output)) {
      EXPECT_TRUE(holds(output, content)) << "a partial union file under the final name";
      EXPECT_TRUE(union_recorded) << "a union file with no journal record";
    }
    if (round == 0) {
      EXPECT_TRUE(fs::exists(output));
      EXPECT_FALSE(fs::exists(part));
      EXPECT_EQ(standing->size(), 1u) << "only the union's record stands once its unfinished file is gone";
    }
    // Every line names the union or the unfinished file it was written under first.
    for (const std::string& line : lines) {
      const std::string named = field(line, "path");
      EXPECT_TRUE(named == output.string() || named == part.string()) << line;
    }

    // A later run, a day on, removes the unfinished file its stopped merge left, by its record, wherever the
    // kill came: a file not yet recorded is still the empty one the merge made, and a second name of the
    // union (placed by a link) goes while the union keeps its own.
    const bool part_left = fs::exists(part);
    platform::FakeClock later(platform::system_now() + std::chrono::hours(25));
    platform::ClockOverride use_later(later);
    const StoppedMergeParts cleared = clear_stopped_merge_parts(*journal);
    EXPECT_FALSE(fs::exists(part)) << "an unfinished file outlives its record";
    EXPECT_EQ(cleared.removed.size() + cleared.union_names.size(), part_left ? 1u : 0u);
    if (fs::exists(output)) {
      EXPECT_TRUE(holds(output, content));
    }
  }
}

#endif

}  // namespace
}  // namespace tarvo
