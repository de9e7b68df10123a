// Draws the window's reports of what happened in the real window at both sizes the program is made for
// (1040 × 640 and 1320 × 860) and saves each as PNG: a folder the scan could not read, a restored result the
// near-duplicate phase ran on, a near phase running and being cancelled, a cancelled copy, a copy and a
// mirror onto a destination that takes nothing, hidden files left out of a comparison, the guide on two tabs,
// and a litter card with a long path. The test binary runs itself under a virtual X display with
// TARVO_OUTCOME_CAPTURE_MIN or TARVO_OUTCOME_CAPTURE_FULL set to a folder and, in that mode (before main),
// captures and exits. Keep the pictures with TARVO_KEEP_OUTCOME_CAPTURE=<folder>.
#include <gtest/gtest.h>

#include <cerrno>

#include "../../support/window_run.hpp"
#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "telemetry/status.hpp"

namespace tarvo {
namespace {

// Shot names in the order prepare receives them; each one becomes one picture per window size.
const char* const kShots[] = {"unreadable",     "restored-near",    "near-running",         "near-cancelling",
                              "copy-cancelled", "copy-read-only",   "copy-receipt-blocked", "mirror-failed",
                              "compare-hidden", "compare-unlisted", "guide-folders",        "guide-review",
                              "litter-long"};

// Lists the picture paths as <size>-<shot>.png in kShots order; ShotApp receives the same list,
// and the test later checks it.
std::vector<fs::path> pictures(const fs::path& dir, const std::string& size) {
  std::vector<fs::path> pngs;
  for (const char* shot : kShots) pngs.push_back(dir / (size + "-" + shot + ".png"));
  return pngs;
}

// Every record gets volume 'C' and no hash; only path, size and volume are set.
FileRec rec(const char* path, uint64_t size) {
  FileRec f;
  f.path = path;
  f.size = size;
  f.volume = 'C';
  return f;
}

// A result as a scan with the near-duplicate phase leaves it: one exact group and three near pairs.
std::shared_ptr<ScanResult> near_result() {
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/home/ana/Documents"};
  r->files = {
      rec("/home/ana/Documents/report.pdf", 204800), rec("/home/ana/Documents/old/report.pdf", 204800),
      rec("/home/ana/Documents/notes.md", 9000),     rec("/home/ana/Documents/notes (copy).md", 9400),
      rec("/home/ana/Documents/plan.txt", 5000),     rec("/home/ana/Documents/plan-v2.txt", 5200),
      rec("/home/ana/Documents/list.csv", 3000),     rec("/home/ana/Documents/list-edited.csv", 3100)};
  // Builds a finding with one pair. Only the Exact kind gets reclaimable bytes (one report.pdf,
  // 204800), while the near kinds carry the bytes a merge would gain.
  auto finding = [](uint64_t id, FindingKind kind, uint64_t keep, uint64_t other, float sim, uint64_t gain) {
    Finding f;
    f.id = id;
    f.kind = kind;
    f.keep = keep;
    f.others = {other};
    f.similarity = sim;
    f.reclaim_bytes = kind == FindingKind::Exact ? 204800 : 0;
    f.gain_bytes = gain;
    return f;
  };
  // keep and other index r->files: the exact group pairs the two report.pdf files, and the
  // Extends, Diverged and Similar findings pair files 3 with 2, 4 with 5, and 6 with 7.
  r->findings = {
      finding(1, FindingKind::Exact, 0, 1, 1.0f, 0), finding(2, FindingKind::Extends, 3, 2, 0.95f, 400),
      finding(3, FindingKind::Diverged, 4, 5, 0.8f, 700), finding(4, FindingKind::Similar, 6, 7, 0.6f, 436)};
  // near_pairs and mergeable_pairs count the three near findings, and gain_bytes 1536 is their
  // gains 400 + 700 + 436; the exact group adds one duplicate file on the same volume.
  Stats& s = r->stats;
  s.total_files = 8;
  s.total_bytes = 443500;
  s.exact_groups = s.same_volume_groups = 1;
  s.same_volume_bytes = 204800;
  s.exact_dupe_files = 1;
  s.chunked_files = 6;
  s.near_pairs = 3;
  s.mergeable_pairs = 3;
  s.gain_bytes = 1536;
  return r;
}

// Builds the AppState for each named shot; the base class receives the picture paths in the same
// order as kShots.
class OutcomeShots : public testing::ShotApp {
 public:
  OutcomeShots(const fs::path& dir, const std::string& size) : ShotApp(pictures(dir, size)), dir_(dir) {}

 private:
  void fresh() {
    // Each shot starts from a new AppState and releases the senders kept for the previous shot, so
    // no channel, job or log line carries over.
    senders_.clear();
    state_ = std::make_unique<AppState>();
    state_->roots = {"/home/ana/Documents"};
    // The compare fields name the A and B folders the test writes, so the compare shots refer to
    // real files.
    state_->compare_left = path_text(dir_ / "A");
    state_->compare_right = path_text(dir_ / "B");
  }

  // A near phase that runs until the picture is taken: its channel stays open.
  void running_near(bool cancelling) {
    auto [tx, rx] = make_job_channel<ScanJobMessage>();
    // Keeping the sender in senders_ stops the receiver from ever reporting Disconnected, so the
    // phase still reads as running when the picture is taken.
    senders_.push_back(std::make_shared<JobSender<ScanJobMessage>>(std::move(tx)));
    state_->near_channel.emplace(std::move(rx));
    state_->near_progress = std::make_shared<ScanProgress>();
    // 14200 of 24000 done draws a bar a little over half full; cancel marks the cancelling
    // variant.
    state_->near_progress->done = 14200;
    state_->near_progress->total = 24000;
    state_->near_progress->cancel = cancelling;
    state_->near_enabled = true;
  }

  void prepare(size_t shot) override {
    fresh();
    const std::string name = kShots[shot];
    if (name == "unreadable") {
      // Taken in as a finished scan, so the status and the log lines are the shell's own.
      auto r = near_result();
      r->unlisted = {"/home/ana/Documents/locked", "/home/ana/Documents/private/tax"};
      r->unlisted_cause = "Permission denied";
      // Keeping only the exact finding and zeroing the near counters makes this a plain scan whose
      // only news is the two unlisted folders.
      r->findings.resize(1);
      r->stats.near_pairs = r->stats.chunked_files = 0;
      // The sender is released at the end of this branch, so the receiver holds one finished
      // message and then reports Disconnected, like any finished job.
      auto [tx, rx] = make_job_channel<ScanJobMessage>();
      state_->scan_channel.emplace(std::move(rx));
      state_->scan_progress = std::make_shared<ScanProgress>();
      // The message below carries generation 1, the same value, so it belongs to the scan this
      // state is waiting on.
      state_->scan_generation = 1;
      tx.send(ScanJobMessage{.generation = 1, .result = ScanResult(*r)});
    } else if (name == "restored-near") {
      state_->result = near_result();
      // cached marks the result as restored from a checkpoint, and the log line is the one drawn
      // beside it.
      state_->cached = true;
      push_log(*state_, "restored the last checkpoint of /home/ana/Documents");
    } else if (name == "near-running" || name == "near-cancelling") {
      auto r = near_result();
      if (name == "near-running") {
        // While the near phase runs, the result has no findings yet and only the totals of the
        // listed files.
        r->findings.clear();
        r->stats = Stats{.total_files = 24000, .total_bytes = 1 << 30};
      } else {
        // The cancelling shot keeps only the exact group, with the near counters at zero.
        r->findings.resize(1);
        r->stats.near_pairs = r->stats.chunked_files = 0;
      }
      state_->result = r;
      running_near(name == "near-cancelling");
    } else if (name == "copy-cancelled" || name == "copy-read-only") {
      state_->view = View::Compare;
      CopyRunResult cut;
      if (name == "copy-cancelled") {
        // 969 copied plus 23031 cancelled failures make 24000 files; the bytes are 51 MiB plus 400
        // KiB.
        cut.copied.resize(969);
        cut.bytes = 51 * 1024 * 1024 + 400 * 1024;
        cut.journal = dir_ / "B" / ".tarvo" / "undo-1765800000.jsonl";
        for (int i = 0; i < 23031; ++i)
          cut.failures.push_back(CopyFailure{.relative = "later.txt",
                                             .message = "cancelled before this file was copied",
                                             .cancelled = true});
      } else {
        // Three failures share one message that names the destination inside B and differ only in
        // their relative paths.
        cut.failures.push_back(CopyFailure{
            .relative = "photos/one.jpg",
            .message = "could not create the temporary copy beside " +
                       path_text(dir_ / "B" / "photos" / "one.jpg") +
                       ": Read-only file system. Fix: copy to storage you can write to.",
        });
        cut.failures.push_back(cut.failures.front());
        cut.failures.back().relative = "photos/two.jpg";
        cut.failures.push_back(cut.failures.front());
        cut.failures.back().relative = "three.txt";
      }
      // The result is sent before any frame and the sender is released with the branch, so the
      // message is already waiting when the frame polls copy_job's receiver.
      auto [tx, rx] = make_job_channel<JobResult<CopyRunResult>>();
      state_->copy_job.emplace();
      state_->copy_job->receiver.emplace(std::move(rx));
      state_->copy_job->progress = std::make_shared<ScanProgress>();
      // Only the cancelled shot raises the cancel flag on the job's progress.
      state_->copy_job->progress->cancel = name == "copy-cancelled";
      state_->copy_direction = 0;
      tx.send(std::move(cut));
    } else if (name == "copy-receipt-blocked") {
      // The engine itself, onto a destination that takes nothing: a file stands where its folder should be.
      state_->view = View::Compare;
      // Copies from C to D; the three one-byte items go under sub, which cannot become a folder
      // because D/sub is a file, and the receipt path lies under it too.
      CopyPlan plan{dir_ / "C", dir_ / "D", {}, {}, 0, 0, 0, CopyDirection::ToRight};
      for (const char* name : {"1.txt", "2.txt", "3.txt"})
        plan.items.push_back({fs::path("sub") / name, dir_ / "C" / "sub" / name, dir_ / "D" / "sub" / name, 1,
                              FileSide::Right});
      ScanProgress p;
      auto [tx, rx] = make_job_channel<JobResult<CopyRunResult>>();
      state_->copy_job.emplace();
      state_->copy_job->receiver.emplace(std::move(rx));
      state_->copy_job->progress = std::make_shared<ScanProgress>();
      state_->copy_direction = 0;
      // The copy runs here, on this thread, before any drawing; its result, or its error chain,
      // becomes the job's message.
      auto ran = run_verified_copy(plan, dir_ / "D" / "sub" / "receipt.json", p);
      if (ran)
        tx.send(std::move(*ran));
      else
        tx.send(std::unexpected(ran.error().chain()));
    } else if (name == "mirror-failed") {
      state_->view = View::Compare;
      MirrorResult m;
      m.source = dir_ / "A";
      m.target = dir_ / "B";
      // Three copy failures and one removal failure, matching the 3 source-only and 1 target-only
      // paths and the four failure lines.
      m.copy_failed = 3;
      m.remove_failed = 1;
      m.only_source = 3;
      m.only_target = 1;
      m.failures = {
          "copying photos/one.jpg: could not create the temporary copy: Read-only file system. Fix: "
          "copy to storage you can write to.",
          "copying photos/two.jpg: Read-only file system", "copying three.txt: Read-only file system",
          "removing old.txt from the target: Read-only file system; it was kept"};
      auto [tx, rx] = make_job_channel<JobResult<MirrorResult>>();
      state_->mirror_channel.emplace(std::move(rx));
      // A finished message is already in the channel while the mirror still reads as running, so
      // the first frame takes the result in.
      state_->mirror_running = true;
      tx.send(std::move(m));
    } else if (name == "compare-hidden" || name == "compare-unlisted") {
      // A real comparison taken in by the shell, which logs its notes.
      state_->view = View::Compare;
      ScanProgress p;
      auto [tx, rx] = make_job_channel<JobResult<CompareReport>>();
      state_->compare_channel.emplace(std::move(rx));
      state_->compare_progress = std::make_shared<ScanProgress>();
      // A folder of A the comparison cannot open, as one without permission.
      platform::FaultGuard locked("open", dir_ / "A" / "locked", EACCES);
      platform::FaultGuard unlistable("list_dir", dir_ / "A" / "locked", EACCES);
      // Only the unlisted shot includes hidden files, so the hidden shot shows the hidden files
      // that A and B hold being left out.
      state_->compare_include_hidden = name == "compare-unlisted";
      auto report =
          compare_folders(CompareRequest{dir_ / "A", dir_ / "B", state_->compare_include_hidden}, p);
      if (report)
        tx.send(std::move(*report));
      else
        tx.send(std::unexpected(report.error().chain()));
    } else if (name == "guide-folders" || name == "guide-review") {
      state_->result = near_result();
      // The guide opens over a near result, at the stage the shot names.
      state_->what_now_open = true;
      state_->guide_stage = name == "guide-folders" ? GuideStage::Folders : GuideStage::Review;
    } else if (name == "litter-long") {
      state_->view = View::Litter;
      // A path far wider than either window, to show how a long title and file path are laid out
      // on the card.
      const std::string deep =
          "/srv/archive/projects/2019/client-deliverables-final-final/exports-from-the-old-render-farm/"
          "unsorted/second-pass/another-level-of-nesting-that-nobody-expected/"
          "leftover-folder-with-a-long-name-nobody-remembers";
      LitterIncident in;
      in.title = "Empty folder: " + deep;
      in.confidence = LitterConfidence::Low;
      in.kind = LitterKind::EmptyFolder;
      in.evidence = {"directory contains no entries"};
      in.files.push_back(LitterFile{std::nullopt, fs::path(deep), {"directory contains no entries"}, 0});
      LitterReport report;
      // 48213 files inspected and a single low-confidence empty-folder incident.
      report.files_inspected = 48213;
      report.incidents = {in};
      state_->litter_report = report;
    }
  }

  fs::path dir_;
  std::vector<std::shared_ptr<JobSender<ScanJobMessage>>> senders_;
};

// Default options give the larger window; the check below expects these pictures at 1320 × 860.
runner::WindowOptions full_window() {
  return runner::WindowOptions{};
}

// Both constants are namespace-scope initialisers, so window_mode is called during static
// initialisation. Each constant has its own variable, window options and size prefix for the
// picture names.
const int capture_min =
    testing::window_mode("TARVO_OUTCOME_CAPTURE_MIN", testing::minimum_window(),
                         [](const char* dir) { return std::make_unique<OutcomeShots>(dir, "1040x640"); });
const int capture_full =
    testing::window_mode("TARVO_OUTCOME_CAPTURE_FULL", full_window(),
                         [](const char* dir) { return std::make_unique<OutcomeShots>(dir, "1320x860"); });

TEST(OutcomeWindowCapture, DrawsEveryOutcomeInTheRealWindowAtBothSizes) {
  testing::TempDir tmp;
  // The files the shots read: A and B with hidden files for the comparisons, a file inside
  // A/locked so the guarded folder is not empty, three copy sources in C/sub, and a plain file at
  // D/sub where the copy's folder should go.
  testing::write_file(tmp / "A" / "keep.txt", "k");
  testing::write_file(tmp / "A" / ".hidden-one", "h");
  testing::write_file(tmp / "A" / ".hidden-two", "h");
  testing::write_file(tmp / "B" / "keep.txt", "k");
  testing::write_file(tmp / "B" / ".hidden-three", "h");
  testing::write_file(tmp / "A" / "locked" / "inside.txt", "l");
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) testing::write_file(tmp / "C" / "sub" / name, "c");
  testing::write_file(tmp / "D" / "sub", "a file where the copy's folder should be");
  // TARVO_DATA_DIR and LOCALAPPDATA both point into the temporary folder, so the child's data
  // stays there.
  const std::string data = (tmp / "data").string();
  // Runs the binary again under the virtual display once per size, with one capture variable each;
  // exit code 0 means the capture finished.
  for (auto [var, size] : {std::pair{"TARVO_OUTCOME_CAPTURE_MIN", "1040x640"},
                           std::pair{"TARVO_OUTCOME_CAPTURE_FULL", "1320x860"}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(testing::exit_code(testing::rerun_under_xvfb(
                  {{var, tmp.path().string()}, {"TARVO_DATA_DIR", data}, {"LOCALAPPDATA", data}})),
              0);
    const std::vector<fs::path> pngs = pictures(tmp.path(), size);
    // Every picture must exist and be exactly the size that its name carries.
    for (const fs::path& png : pngs) {
      const auto got = testing::png_size(png);
      ASSERT_TRUE(got) << png;
      EXPECT_EQ(std::to_string(got->width) + "x" + std::to_string(got->height), size) << png;
    }
    testing::keep_pictures("TARVO_KEEP_OUTCOME_CAPTURE", pngs);
  }
}

}  // namespace
}  // namespace tarvo
