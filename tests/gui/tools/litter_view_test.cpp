// The Litter view and its job: the pane without a report, the summary line and notes, the limits of 200
// incidents and 12 files, browser profile incidents, "Copy path", and a review started from the strip and
// taken in by later frames.
#include <gtest/gtest.h>

#include "../shell/shell_env.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/litter_job.hpp"
#include "gui/tools/litter_view.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;

LitterIncident incident(std::string title, size_t files, uint64_t bytes = 10,
                        LitterConfidence confidence = LitterConfidence::Medium) {
  LitterIncident in;
  in.title = std::move(title);
  in.bytes = bytes;
  in.confidence = confidence;
  in.kind = LitterKind::OldInstaller;
  in.evidence = {"installer extension .exe, older than 180 days"};
  // With files = 0 the list stays empty, so IncidentAndFileLimits can count headers with no Copy
  // path rows.
  for (size_t i = 0; i < files; ++i)
    in.files.push_back(LitterFile{
        std::nullopt, fs::path("/data/f" + std::to_string(i) + ".exe"), {"note"}, 2048, i == 0, i == 0});
  return in;
}

// A report-only browser incident with no file rows and three evidence lines, each of which the
// view prints with a "· " prefix.
LitterIncident browser_incident() {
  LitterIncident in;
  in.title = "chrome profile data: /home/a/chrome";
  in.evidence = {"browser-managed cache, cookies and local storage", "last modified 1700000000",
                 "use the browser's own clear-data screen; Tarvo does not touch this"};
  // 3 << 20 is 3 × 1,048,576 = 3,145,728 bytes, shown as "3.0 MiB".
  in.bytes = 3 << 20;
  in.report_only = true;
  in.confidence = LitterConfidence::ReportOnly;
  in.kind = LitterKind::BrowserProfileData;
  return in;
}

// One harness at 1040×640 whose every frame runs update_app on this fixture's state with the
// Litter view selected, plus helpers that read the items of the last frame.
struct LitterFrames {
  ShellEnv env;
  AppState state;
  ui::Harness h{1040, 640};
  LitterFrames() {
    state.view = View::Litter;
    // The callback holds this, so every frame reads and writes this fixture's state and not a
    // copy's.
    h.set_update([this](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
  }
  // Counts items of exactly this kind whose text matches in full. Each bool adds 0 or 1.
  size_t count(ui::ItemKind kind, std::string_view text) const {
    size_t n = 0;
    for (const ui::Item& item : h.items()) n += item.kind == kind && item.text == text;
    return n;
  }
  // Matches only headers of incidents made by incident() with the default Medium confidence.
  // Browser or other-confidence headers are not counted.
  size_t headers() const { return h.find_all_containing("[medium] incident ").size(); }
  // The "litter-report" scroll area stands for "a report is shown". PaneWithoutAReport expects it
  // absent and SummaryLineAndNotes expects it present.
  bool has_scroll() const {
    for (const ui::Item& item : h.items())
      if (item.kind == ui::ItemKind::ScrollArea && item.id == "litter-report") return true;
    return false;
  }
};

TEST(LitterViewTest, PaneWithoutAReport) {
  // The empty pane is checked in both states. Only the grey title changes, between "Inspecting
  // metadata…" and "No litter report yet"; the heading and help line stay the same.
  for (bool running : {false, true}) {
    LitterFrames f;
    f.state.litter_running = running;
    f.h.frame();
    const ui::Item* heading = f.h.find(
        "LITTER REVIEW — identification only. Tarvo does not delete, move or quarantine from this screen.");
    ASSERT_TRUE(heading);
    EXPECT_EQ(heading->color, ui::colors::blue);
    EXPECT_EQ(heading->size, 12.0f);
    const ui::Item* title = f.h.find(running ? "Inspecting metadata…" : "No litter report yet");
    ASSERT_TRUE(title) << running;
    EXPECT_EQ(title->size, 18.0f);
    EXPECT_EQ(title->color, ui::colors::grey);
    EXPECT_TRUE(
        f.h.find("Add folders above, choose the age threshold, then Inspect litter. The report groups "
                 "abandoned attempts instead of listing isolated files."));
    EXPECT_FALSE(f.has_scroll());
    EXPECT_TRUE(f.h.find("Browse for folder…")) << "the Folders stage";
    // The findings filter and grouping act on scan findings only; the litter report has none.
    EXPECT_FALSE(f.h.find("findings-filter"));
    EXPECT_FALSE(f.h.find("pivot"));
  }
}

TEST(LitterViewTest, SummaryLineAndNotes) {
  struct Case {
    LitterReport report;
    std::string summary;
  };
  // The byte totals are set on the report directly and are not summed from the incidents. The view
  // only formats them: 1,234,567 gets thousands separators, and 5000 B / 1024 ≈ 4.88 gives "4.9
  // KiB".
  LitterReport counted;
  counted.files_inspected = 1234567;
  counted.incidents = {browser_incident(), incident("incident a", 1, 5000, LitterConfidence::High)};
  // 3,145,728 + 5000 = 3,150,728 bytes, which still rounds to "3.0 MiB".
  counted.identified_bytes = (3 << 20) + 5000;
  counted.high_confidence_bytes = 5000;
  counted.report_only_bytes = 3 << 20;
  counted.notes = {"/gone does not exist; skipped", "/also-gone does not exist; skipped"};
  const Case cases[] = {
      {LitterReport{},
       "0 files inspected · 0 incidents · 0 B identified · high-confidence 0 B · report-only 0 B"},
      {counted,
       "1,234,567 files inspected · 2 incidents · 3.0 MiB identified · high-confidence 4.9 KiB · "
       "report-only 3.0 MiB"},
  };
  for (const Case& c : cases) {
    LitterFrames f;
    f.state.litter_report = c.report;
    f.h.frame();
    const ui::Item* summary = f.h.find(c.summary);
    ASSERT_TRUE(summary) << c.summary;
    EXPECT_EQ(summary->size, 11.0f);
    EXPECT_EQ(summary->color, ui::colors::light);
    EXPECT_TRUE(f.has_scroll());
    const auto& items = f.h.items();
    // The summary's index in the item list, found by pointer difference. The notes must be the
    // very next items.
    const size_t at = static_cast<size_t>(summary - items.data());
    for (size_t i = 0; i < c.report.notes.size(); ++i) {
      ASSERT_LT(at + 1 + i, items.size());
      EXPECT_EQ(items[at + 1 + i].text, c.report.notes[i]);  // directly under the summary, in order, amber
      EXPECT_EQ(items[at + 1 + i].color, ui::colors::orange);
    }
    // Only the empty report is checked for no Copy path buttons, since the counted report has a
    // file row.
    if (c.report.incidents.empty()) {
      EXPECT_EQ(f.count(ui::ItemKind::Button, "Copy path"), 0u);
    }
  }
}

TEST(LitterViewTest, IncidentAndFileLimits) {
  struct Case {
    size_t incidents;
    size_t files_each;
    size_t headers;
    size_t rows;
    std::string more_incidents;  // empty: no such line
    std::string more_files;
  };
  // 250 incidents show 200 headers and a line naming the other 50. Exactly 200 show no such line.
  // 15 files show 12 rows and "… and 3 more file(s)". Exactly 12 show no line. `rows` counts Copy
  // path buttons, one per shown file.
  const Case cases[] = {
      {250, 0, 200, 0, "50 more incidents not shown; export is available from the CLI: tarvo litter … --json",
       ""},
      {200, 0, 200, 0, "", ""},
      {1, 15, 1, 12, "", "… and 3 more file(s)"},
      {1, 12, 1, 12, "", ""},
  };
  for (const Case& c : cases) {
    LitterFrames f;
    LitterReport report;
    for (size_t i = 0; i < c.incidents; ++i)
      report.incidents.push_back(incident("incident " + std::to_string(i), c.files_each));
    f.state.litter_report = report;
    f.h.frame();
    EXPECT_EQ(f.headers(), c.headers) << c.incidents << "/" << c.files_each;
    EXPECT_EQ(f.count(ui::ItemKind::Button, "Copy path"), c.rows) << c.files_each;
    // A partial-text count, so a reworded or doubled line shows up as a count other than 0 or 1.
    EXPECT_EQ(f.h.find_all_containing("more incidents not shown").size(), c.more_incidents.empty() ? 0u : 1u);
    if (!c.more_incidents.empty()) {
      EXPECT_TRUE(f.h.find(c.more_incidents));
    }
    EXPECT_EQ(f.h.find_all_containing("more file(s)").size(), c.more_files.empty() ? 0u : 1u);
    if (!c.more_files.empty()) {
      ASSERT_TRUE(f.h.find(c.more_files));
      EXPECT_EQ(f.h.find(c.more_files)->size, 10.0f);
    }
  }
}

TEST(LitterViewTest, IncidentRowsAndBrowserProfiles) {
  LitterFrames f;
  LitterReport report;
  report.incidents = {browser_incident(), incident("incident x", 2)};
  f.state.litter_report = report;
  f.h.frame();

  // A report-only header gets the "[report only] " prefix and its own colour, and is not drawn
  // strong.
  const ui::Item* header = f.h.find("[report only] chrome profile data: /home/a/chrome");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->color, (ui::Color{94, 156, 255}));
  EXPECT_FALSE(header->strong);
  const ui::Item* tag = f.h.find("REPORT ONLY");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->size, 9.5f);
  EXPECT_EQ(tag->color, ui::colors::blue);
  EXPECT_TRUE(f.h.find("browser profile data · 3.0 MiB"));
  for (const std::string& line : browser_incident().evidence) {
    const ui::Item* item = f.h.find("· " + line);
    ASSERT_TRUE(item) << line;
    EXPECT_EQ(item->size, 10.5f);
  }
  // One tag for the one report-only incident.
  EXPECT_EQ(f.count(ui::ItemKind::Label, "REPORT ONLY"), 1u);

  EXPECT_EQ(f.h.find("[medium] incident x")->color, (ui::Color{245, 200, 105}));
  EXPECT_TRUE(f.h.find("old installer · 10 B"));
  const ui::Item* path = f.h.find("/data/f0.exe");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->mono);
  EXPECT_EQ(path->color, ui::colors::light);
  // Both rows are 2048 bytes, giving "2.0 KiB" twice.
  EXPECT_EQ(f.count(ui::ItemKind::Label, "2.0 KiB"), 2u);
  EXPECT_EQ(f.count(ui::ItemKind::Label, "hidden"), 1u);
  EXPECT_EQ(f.count(ui::ItemKind::Label, "system"), 1u);
  EXPECT_EQ(f.count(ui::ItemKind::Button, "Copy path"), 2u);  // browser data has no file rows
  EXPECT_FALSE(f.h.find("note"));                             // a file's notes are kept, not shown

  // The colours for High and Low are checked through the function, since neither confidence is
  // drawn in this report.
  EXPECT_EQ(litter_confidence_color(LitterConfidence::High), (ui::Color{214, 92, 92}));
  EXPECT_EQ(litter_confidence_color(LitterConfidence::Low), (ui::Color{138, 143, 152}));
}

// A long title or path (one word to the text layout) stays inside the card at the window sizes the program
// allows, cut with "…", and the whole text is on hover.
TEST(LitterViewTest, LongTitlesAndPathsStayInsideTheCard) {
  // About 298 characters with no spaces, so the layout cannot wrap it and must shorten it.
  const std::string deep = "/srv/archive/" + std::string(40, 'x') + "/" + std::string(60, 'y') + "/" +
                           std::string(150, 'z') + "/leftover-folder-with-a-long-name";
  // A one-row, 0-byte, Low incident. Its row path is then set to `deep`, so both the header and
  // the path row carry the long text.
  LitterIncident empty = incident("Empty folder: " + deep, 1, 0, LitterConfidence::Low);
  empty.files[0].path = path_from_utf8(deep);
  const std::string title = "[low] Empty folder: " + deep;
  // The minimum window size and a larger one, so the shortening depends on the card's width and
  // not on one fixed size.
  for (auto [width, height] : {std::pair{1040.0f, 640.0f}, std::pair{1320.0f, 860.0f}}) {
    SCOPED_TRACE(width);
    ShellEnv env;
    AppState state;
    state.view = View::Litter;
    LitterReport report;
    report.incidents = {empty};
    state.litter_report = report;
    ui::Harness h(width, height);
    h.set_update([&](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
    // The checks read the items of the second frame.
    h.frames(2);
    const ui::Item* area = nullptr;
    for (const ui::Item& item : h.items())
      if (item.kind == ui::ItemKind::ScrollArea && item.id == "litter-report") area = &item;
    ASSERT_TRUE(area);
    // The title and the path must each be shortened with the ellipsis and keep the full text as
    // hover, with their right edge no further than the scroll area's.
    for (const std::string& full : {title, deep}) {
      const ui::Item* shown = nullptr;
      for (const ui::Item& item : h.items())
        if (item.kind == ui::ItemKind::Label && item.hover == full) shown = &item;
      ASSERT_TRUE(shown) << full;
      EXPECT_TRUE(shown->text.ends_with("\xE2\x80\xA6")) << shown->text;
      EXPECT_LE(shown->rect.x1, area->rect.x1) << shown->text;
    }
  }
}

TEST(LitterViewTest, CopyPathPutsOnlyThatRowsPathOnTheClipboard) {
  LitterFrames f;
  LitterReport report;
  report.incidents = {incident("incident x", 3)};
  f.state.litter_report = report;
  f.h.frame();
  // The button id joins the incident index 0 and the file index 1, so the clipboard must hold the
  // second row's path.
  ASSERT_TRUE(f.h.click("copy-path-0-1"));
  EXPECT_EQ(f.h.clipboard(), "/data/f1.exe");
  // Copying leaves the report, the status and the shown headers as they were.
  EXPECT_EQ(f.state.litter_report->incidents[0].files.size(), 3u);
  EXPECT_FALSE(f.state.status_text);
  EXPECT_EQ(f.headers(), 1u);
}

// The engine blocks on `release` so the test can see the running state, and then runs the real
// review. The one 10-byte Thumbs.db yields one high incident of 10 B.
TEST(LitterJobTest, ReviewStartedFromTheStripIsTakenInByALaterFrame) {
  LitterFrames f;
  testing::write_file(f.env.dir() / "folder/Thumbs.db", std::string(10, 'x'));
  f.state.roots = {f.env.dir() / "folder"};
  f.state.litter_age_days = 30;
  f.state.litter_include_hidden = false;
  // Starts with a report so the test can see that starting a review drops it.
  f.state.litter_report = LitterReport{};
  std::atomic<bool> release{false};
  std::vector<fs::path> seen_roots;
  LitterOptions seen_options;
  // Keeps the roots and options the job passed in, so they can be compared with the state after
  // the run.
  LitterEngineOverride engine([&](const std::vector<fs::path>& roots, const LitterOptions& options) {
    seen_roots = roots;
    seen_options = options;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return review_litter(roots, options);
  });
  f.h.frame();
  // The click starts the job within that frame, so running, the channel and the log line are set
  // before the next frame.
  ASSERT_TRUE(f.h.click("Inspect litter"));
  EXPECT_TRUE(f.state.litter_running);
  EXPECT_TRUE(f.state.litter_channel);
  EXPECT_FALSE(f.state.litter_report);
  EXPECT_EQ(f.state.activity_log.back(), "litter review started: metadata only, nothing is changed");
  // The next frame shows both "Inspecting metadata…" and a second item spelled with ASCII dots.
  f.h.frame();
  EXPECT_TRUE(f.h.find("Inspecting metadata…"));
  EXPECT_TRUE(f.h.find("Inspecting..."));

  release = true;
  // Each pass runs a frame, and the frame takes in the result from the channel. The loop ends once
  // running is cleared.
  ASSERT_TRUE(testing::wait_until([&] {
    f.h.frame();
    return !f.state.litter_running;
  }));
  EXPECT_EQ(seen_roots, f.state.roots);
  EXPECT_EQ(seen_options.age_days, 30u);
  EXPECT_FALSE(seen_options.include_hidden);
  ASSERT_TRUE(f.state.litter_report);
  EXPECT_FALSE(f.state.litter_channel);
  EXPECT_EQ(f.state.status_text, "litter review complete: 1 incident(s), 10 B identified; nothing changed");
  EXPECT_FALSE(f.state.status_failed);
  f.h.frame();
  EXPECT_TRUE(f.h.find("[high] Windows thumbnail store"));
}

TEST(LitterJobTest, FailuresAndALostThreadEndTheRunningState) {
  struct Case {
    const char* name;
    std::optional<JobResult<LitterReport>> message;  // none: the thread ended without a word
    std::string status;
  };
  const Case cases[] = {
      {"error", JobResult<LitterReport>(std::unexpected(std::string("boom"))), "litter review failed: boom"},
      {"lost", std::nullopt, "litter review stopped unexpectedly"},
  };
  for (const Case& c : cases) {
    AppState state;
    state.litter_report = LitterReport{};  // a report taken in earlier is kept by a failure
    {
      auto [tx, rx] = make_job_channel<JobResult<LitterReport>>();
      state.litter_channel.emplace(std::move(rx));
      state.litter_running = true;
      if (c.message) tx.send(*c.message);
    }
    // One call is enough, because the message or the closed channel is already there.
    take_litter_result(state);
    EXPECT_FALSE(state.litter_running) << c.name;
    EXPECT_FALSE(state.litter_channel) << c.name;
    EXPECT_EQ(state.status_text, c.status) << c.name;
    EXPECT_TRUE(state.status_failed) << c.name;
    EXPECT_TRUE(state.litter_report) << c.name;
  }

  // An engine that throws still sends exactly one message, as our own fault.
  ShellEnv env;
  // The set_update callback calls start_litter_job directly, and only one frame runs, so the job
  // starts once. After that only take_litter_result is polled.
  AppState state;
  state.roots = {env.dir()};
  LitterEngineOverride engine([](const std::vector<fs::path>&, const LitterOptions&) -> LitterReport {
    throw std::runtime_error("bad");
  });
  ui::Harness h;
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput&) { start_litter_job(state, {}, ctx); });
  h.frame();
  ASSERT_TRUE(testing::wait_until([&] {
    take_litter_result(state);
    return !state.litter_running;
  }));
  // The exception text "bad" is wrapped into the failure status, and the run counts as a failure.
  EXPECT_EQ(
      state.status_text,
      "litter review failed: the litter review stopped on an internal error (bad); nothing was changed. Fix: "
      "this is a Tarvo bug; please report it.");
}

}  // namespace
}  // namespace tarvo
