// Each runbook step on real temporary folders: its summary, its verdict, what it writes (only an applied
// copy writes, and its receipt lands where the card's verify step looks), and the retire verdicts.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "../support/fs_fixture.hpp"
#include "custody/custody.hpp"
#include "journal/journal.hpp"
#include "platform/files.hpp"
#include "runbook/runbook.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// Each test gets a fresh temporary folder. It holds the data folder, named through TARVO_DATA_DIR,
// and the two empty folders A and B that the steps compare and copy between.
class RunbookStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is created before the variable names it, so a step never meets a data folder
    // that does not exist.
    fs::create_directories(data);
    env.set("TARVO_DATA_DIR", data.c_str());
    fs::create_directories(a);
    fs::create_directories(b);
  }

  // A fresh ScanProgress for each call, so one step's stage text or phase cannot carry into the
  // next.
  Result<RunbookStepOutcome> run(const RunbookStep& step) {
    ScanProgress progress;
    return run_runbook_step(step, progress);
  }

  // Every file below `root`, as relative paths, sorted.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
      names.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // tmp is declared first: members are set up in declaration order, and data, a and b are built
  // from tmp.
  TempDir tmp;
  EnvGuard env;
  fs::path data = tmp / "data";
  fs::path a = tmp / "A";
  fs::path b = tmp / "B";
};

// The two copies are 21 bytes each and other.txt is 10, so 21 + 21 + 10 = 52 bytes. The one
// finding is the pair of equal files.
TEST_F(RunbookStepTest, ScanSummaryCountsFilesBytesAndFindings) {
  write_file(a / "one.txt", "the same words twice\n");
  write_file(a / "sub" / "copy of one.txt", "the same words twice\n");
  write_file(a / "other.txt", "only once\n");
  auto outcome = run(ScanStep{.roots = {a}, .deep = false});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->summary, "3 file(s), 52 byte(s), 1 finding(s)");
  EXPECT_TRUE(outcome->ok);

  auto none = run(ScanStep{.roots = {}, .deep = false});
  // No roots at all is an error result, not an outcome that is merely not ok.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no roots given — pass at least one directory or file");
}

TEST_F(RunbookStepTest, CompareSummaryNamesEveryCounter) {
  write_file(a / "same.txt", "same\n");
  write_file(b / "same.txt", "same\n");
  write_file(a / "edited.txt", "first draft\n");
  write_file(b / "edited.txt", "second draft, longer\n");
  write_file(a / "only a.txt", "a\n");
  write_file(a / "only a again.txt", "aa\n");
  write_file(b / "only b.txt", "b\n");
  auto outcome = run(CompareStep{.a = a, .b = b, .include_hidden = false});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  // A holds 4 files and B holds 3. Only same.txt matches, and edited.txt differs. The 3 missing
  // equals the 2 only in A plus the 1 only in B in this layout.
  EXPECT_EQ(outcome->summary,
            "A 4 file(s), B 3 file(s); 1 aligned, 1 changed, 2 only A, 1 only B, 3 missing");
  EXPECT_TRUE(outcome->ok);

  // The engine's refusal comes back with its causes.
  auto refused = run(CompareStep{.a = a, .b = a, .include_hidden = false});
  EXPECT_FALSE(refused);
}

// What the counts cannot show is named in the summary: a folder the listing could not read, and files left
// out for their name.
TEST_F(RunbookStepTest, CompareSummaryNamesWhatTheListingLeftOut) {
  write_file(a / "same.txt", "same\n");
  write_file(b / "same.txt", "same\n");
  write_file(b / "locked" / "inside.txt", "unseen\n");
  write_file(a / ".tarvo-copy-1-2-3.tmp", "the user's own\n");
  // Opening b/locked fails with EACCES, so inside.txt is never listed and B counts 1 file. The
  // temporary-looking name in A is left out, so A also counts 1.
  platform::FaultGuard locked("open", b / "locked", EACCES);
  auto outcome = run(CompareStep{.a = a, .b = b, .include_hidden = true});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->summary,
            "A 1 file(s), B 1 file(s); 1 aligned, 0 changed, 0 only A, 0 only B, 0 missing; 1 path(s) could "
            "not be listed (0 on A, 1 on B), the first " +
                path_text(b / "locked") + " (" + errno_text(EACCES) +
                "); 1 file(s) named like a temporary copy left out, the first " +
                path_text(a / ".tarvo-copy-1-2-3.tmp"));
  // Unlike a copy, the compare stays ok when the listing left things out; it only names them.
  EXPECT_TRUE(outcome->ok);
}

// A copy that leaves a file out for its name is not complete: the step names it and is not ok.
TEST_F(RunbookStepTest, ACopyThatLeavesAFileOutForItsNameIsNotOk) {
  write_file(a / "notes.txt", "notes");
  write_file(a / ".tarvo-copy-1-2-3.tmp", "the user's own");
  auto outcome = run(CopyStep{.a = a, .b = b, .direction = CopyDirection::ToRight, .apply = true});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  // A copy to the right puts its receipt under B's .tarvo folder.
  const fs::path receipt = b / ".tarvo" / "runbook-receipt.json";
  EXPECT_EQ(outcome->summary, "planned 1, copied 1, failed 0 file(s); receipt " + receipt.string() +
                                  "; 1 file(s) named like a temporary copy left out, the first " +
                                  path_text(a / ".tarvo-copy-1-2-3.tmp"));
  EXPECT_FALSE(outcome->ok);
  auto written = read_receipt(read_all(receipt));
  ASSERT_TRUE(written);
  // The receipt of a copy that left a file out is written, but marked incomplete.
  EXPECT_FALSE(written->complete);
}

// A temporary file that a killed copy made and recorded in its journal, in a folder the copy writes to, is
// removed, and the step says so with its path.
TEST_F(RunbookStepTest, ACopyNamesTheLeftoverItRemoved) {
  write_file(a / "new.txt", "new");
  const fs::path left = b / ".tarvo-copy-999999999-1700000000000000000-0.tmp";
  write_file(left, "part of a file");
  auto made = platform::stat_path(left, false);
  ASSERT_TRUE(made);
  auto journal = create_undo_journal_file(b / ".tarvo");
  ASSERT_TRUE(journal) << journal.error().chain();
  // The journal ties the leftover to its device, inode and modification time, as a killed copy
  // would have recorded it.
  ASSERT_TRUE(append_undo_record(
      *journal, UndoRecord{UndoRecord::Write{
                    left, "temporary", 999999999,
                    UndoRecord::MadeFile{made->device, made->inode, made->mtime_sec, made->mtime_nsec}}}));
  // The clock is set 48 hours past the leftover's modification time before the copy runs. Under
  // that clock, the step removes the file and names it.
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(made->mtime_sec) +
                            std::chrono::hours(48));
  // The fake clock applies only while use_clock is in scope.
  platform::ClockOverride use_clock(clock);
  auto outcome = run(CopyStep{.a = a, .b = b, .direction = CopyDirection::ToRight, .apply = true});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  const fs::path receipt = b / ".tarvo" / "runbook-receipt.json";
  EXPECT_EQ(outcome->summary, "planned 1, copied 1, failed 0 file(s); receipt " + receipt.string() +
                                  "; removed 1 temporary file(s) an interrupted copy had left, the first " +
                                  path_text(left));
  EXPECT_TRUE(outcome->ok);
  EXPECT_FALSE(platform::entry_exists(left));
}

TEST_F(RunbookStepTest, CopyWithApplyOffWritesNothing) {
  write_file(a / "new.txt", "twelve bytes");
  write_file(a / "edited.txt", "one");
  // edited.txt differs on both sides. Only new.txt is planned, at 12 bytes, and the conflict
  // leaves the step ok.
  write_file(b / "edited.txt", "two!");  // a conflict does not fail a plan
  // Snapshots of both whole trees, so a plan that wrote anything, even a receipt, would fail the
  // comparison.
  const auto before_a = tree(a), before_b = tree(b);
  auto outcome = run(CopyStep{.a = a, .b = b, .direction = CopyDirection::ToRight, .apply = false});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->summary, "planned 1 file(s), 12 byte(s); planned, not applied");
  EXPECT_TRUE(outcome->ok);
  EXPECT_EQ(tree(a), before_a);
  EXPECT_EQ(tree(b), before_b);
}

TEST_F(RunbookStepTest, AppliedCopyPutsItsReceiptOnTheReceivingSideAndVerifies) {
  struct Case {
    CopyDirection direction;
    bool receipt_in_a;
    size_t planned;
  };
  // ToRight plans one.jpg and two.txt (2) with the receipt in B. ToLeft plans three.txt (1) with
  // the receipt in A. Both plans all 3 with the receipt in B.
  for (const Case& c : {Case{CopyDirection::ToRight, false, 2}, Case{CopyDirection::ToLeft, true, 1},
                        Case{CopyDirection::Both, false, 3}}) {
    SCOPED_TRACE(copy_direction_name(c.direction));
    // Each case starts from empty folders, so an earlier case's copies and receipt cannot count
    // here.
    fs::remove_all(a);
    fs::remove_all(b);
    write_file(a / "photos" / "one.jpg", "jpeg one");
    write_file(a / "two.txt", "two");
    write_file(b / "three.txt", "three");
    const fs::path receipt = (c.receipt_in_a ? a : b) / ".tarvo" / "runbook-receipt.json";
    // The receipt path is known before the copy runs, which lets a later verify step point at it.
    EXPECT_EQ(runbook_copy_receipt(a, b, c.direction), receipt);

    auto outcome = run(CopyStep{.a = a, .b = b, .direction = c.direction, .apply = true});
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(outcome->summary, "planned " + std::to_string(c.planned) + ", copied " +
                                    std::to_string(c.planned) + ", failed 0 file(s); receipt " +
                                    receipt.string());
    EXPECT_TRUE(outcome->ok);
    ASSERT_TRUE(fs::is_regular_file(receipt));
    EXPECT_FALSE(fs::exists((c.receipt_in_a ? b : a) / ".tarvo" / "runbook-receipt.json"));
    if (c.direction != CopyDirection::ToLeft) {
      EXPECT_EQ(read_all(b / "photos" / "one.jpg"), "jpeg one");
    }
    if (c.direction != CopyDirection::ToRight) {
      EXPECT_EQ(read_all(a / "three.txt"), "three");
    }

    // The verify step reads the receipt just written and checks every listed file, so its count
    // equals the planned count.
    auto verified = run(VerifyStep{.receipt = receipt});
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(verified->summary,
              "receipt " + receipt.string() + ": " + std::to_string(c.planned) + " file(s) verified");
    EXPECT_TRUE(verified->ok);
  }
}

// The runbook's receipt has one fixed name: a later run replaces the earlier run's receipt whole.
TEST_F(RunbookStepTest, ALaterCopyReplacesTheEarlierRunbookReceipt) {
  write_file(a / "1.txt", "one");
  ASSERT_TRUE(run(CopyStep{.a = a, .b = b, .direction = CopyDirection::ToRight, .apply = true}));
  write_file(a / "2.txt", "two");
  auto outcome = run(CopyStep{.a = a, .b = b, .direction = CopyDirection::ToRight, .apply = true});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_TRUE(outcome->ok);
  // 1.txt was already in B, so the second run copies only 2.txt. Its receipt lists just that file,
  // with nothing from the first run.
  auto receipt = read_receipt(read_all(b / ".tarvo" / "runbook-receipt.json"));
  ASSERT_TRUE(receipt);
  ASSERT_EQ(receipt->files.size(), 1u);
  EXPECT_EQ(receipt->files[0].relative, "2.txt");
}

TEST_F(RunbookStepTest, OneFailedFileOfThreeFailsTheStep) {
  write_file(a / "1.txt", "one");
  write_file(a / "2.txt", "two");
  write_file(a / "3.txt", "three");
  // Opening 2.txt fails with EIO, so that one file fails while the other two are still copied.
  platform::FaultGuard unreadable("open", a / "2.txt", EIO);
  auto outcome = run(CopyStep{.a = a, .b = b, .direction = CopyDirection::ToRight, .apply = true});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  const fs::path receipt = b / ".tarvo" / "runbook-receipt.json";
  EXPECT_EQ(outcome->summary, "planned 3, copied 2, failed 1 file(s); receipt " + receipt.string());
  EXPECT_FALSE(outcome->ok);
  // The failed file leaves no entry under its name on the receiving side.
  EXPECT_FALSE(fs::exists(b / "2.txt"));
}

TEST_F(RunbookStepTest, VerifyCountsMissingAndChangedFiles) {
  write_file(a / "1.txt", "one");
  write_file(a / "2.txt", "two");
  write_file(a / "3.txt", "three");
  ASSERT_TRUE(run(CopyStep{.a = a, .b = b, .direction = CopyDirection::ToRight, .apply = true}));
  const fs::path receipt = b / ".tarvo" / "runbook-receipt.json";
  fs::remove(b / "1.txt");
  // THREE has the same length as three but different bytes, so it counts as changed.
  write_file(b / "3.txt", "THREE");
  auto outcome = run(VerifyStep{.receipt = receipt});
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->summary, "receipt " + receipt.string() + ": 3 checked, 1 missing, 1 changed");
  EXPECT_FALSE(outcome->ok);

  // A receipt that cannot be read is an error result, not a not-ok outcome.
  EXPECT_FALSE(run(VerifyStep{.receipt = b / "no-such-receipt.json"}));
}

// The volumes of a fake machine; the retire check only lists them.
class Volumes final : public VolumeBackend {
 public:
  std::vector<platform::VolumeInfo> volumes;
  std::vector<platform::VolumeInfo> list_volumes() override { return volumes; }
  char system_drive_letter() override { return 'C'; }
  std::expected<void, uint32_t> open_volume(char) override { return touched(); }
  std::expected<void, uint32_t> lock_volume() override { return touched(); }
  std::expected<void, uint32_t> dismount_volume() override { return touched(); }
  std::expected<void, uint32_t> eject_media() override { return touched(); }
  void close_volume() override { touched(); }
  uint32_t logical_drive_mask() override { return 0; }
  void sleep_ms(uint32_t) override {}

 private:
  // ADD_FAILURE marks the test failed but lets it go on. The empty success keeps the caller
  // running, so one test can show every such call.
  std::expected<void, uint32_t> touched() {
    ADD_FAILURE() << "the retire check must not open or change a drive";
    return {};
  }
};

// Only letter, kind and total are set; every other field keeps its default.
platform::VolumeInfo volume(char letter, platform::VolumeKind kind, uint64_t total) {
  platform::VolumeInfo v;
  v.letter = letter;
  v.kind = kind;
  v.total = total;
  return v;
}

TEST(RunbookRetireStepTest, EveryVerdictIsReportedAndTheStepStaysOk) {
  using K = platform::VolumeKind;
  Volumes machine;
  // F is removable but has a total of 0, which the check reports as no media in the slot.
  machine.volumes = {volume('C', K::Fixed, 100),   volume('E', K::Removable, 100),
                     volume('F', K::Removable, 0), volume('G', K::Fixed, 100),
                     volume('N', K::Network, 100), volume('R', K::Optical, 100)};
  struct Case {
    char drive;
    const char* summary;
    bool ok;
  };
  // A lowercase e is accepted and reported as E:. Q is not among the volumes, and 1 is not a
  // letter at all. Each case keeps ok true.
  const Case cases[] = {
      {'e', "E: ready to eject", true},
      {'R', "R: ready to eject", true},
      {'F', "F: no media in the slot — nothing to eject", true},
      {'G', "G: fixed disk — eject needs --force", true},
      {'N', "N: network volume — not ejectable", true},
      // The verdict is the answer, not a failure: a drive already unplugged is a normal case.
      {'C', "C: system drive — never eject", true},
      {'Q', "Q: not found", true},
      {'1', "1: not a drive letter", true},
  };
  for (const Case& c : cases) {
    ScanProgress progress;
    auto outcome = run_runbook_step(RetireStep{.drive = c.drive}, progress, machine);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->summary, c.summary);
    EXPECT_EQ(outcome->ok, c.ok) << c.summary;
  }
}

}  // namespace
}  // namespace tarvo
