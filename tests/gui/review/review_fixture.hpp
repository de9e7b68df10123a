// A small scan result with one finding of every shape the Review stage tells apart, and a harness that draws
// the stage for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "gui/review/review_columns.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/harness.hpp"
#include "model/model.hpp"

namespace tarvo::review_test {

inline FileRec file(const char* path, std::optional<char32_t> volume = U'C') {
  FileRec f;
  f.path = path_from_utf8(path);
  f.volume = volume;
  return f;
}

inline FileRec chunked(const char* path, std::vector<uint64_t> chunks) {
  FileRec f = file(path);
  f.chunks = chunks;
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  f.chunk_set = chunks;
  return f;
}

inline Finding finding(uint64_t id, FindingKind kind, uint64_t keep, std::vector<uint64_t> others,
                       float similarity, uint64_t reclaim, uint64_t keep_only, uint64_t gain,
                       bool cross = false) {
  return Finding{.id = id,
                 .kind = kind,
                 .keep = keep,
                 .others = std::move(others),
                 .similarity = similarity,
                 .reclaim_bytes = reclaim,
                 .keep_only_bytes = keep_only,
                 .gain_bytes = gain,
                 .cross_volume = cross};
}

// Finding ids: 1 and 7 same-volume exact groups (1 has three copies, its second extra lies in a folder
// named "next"), 2 a cross-volume exact pair, 3 contains (chunked), 4 extends, 5 diverged, 6 similar (kept
// file without a drive letter, other file in a folder named "texts").
inline std::shared_ptr<const ScanResult> mixed_result() {
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/data", "/mnt/usb"};
  r->files = {
      file("/data/a/report.txt"),              // 0
      file("/data/b/report.txt"),              // 1
      file("/data/next/report.txt"),           // 2
      file("/data/a/photo.jpg"),               // 3
      file("/mnt/usb/photo.jpg", U'D'),        // 4
      chunked("/data/a/notes.md", {1, 2, 3}),  // 5
      chunked("/data/b/notes.md", {1, 2, 4}),  // 6
      file("/data/a/draft.doc"),               // 7
      file("/data/b/draft.doc"),               // 8
      file("/data/a/todo.txt"),                // 9
      file("/data/b/todo.txt"),                // 10
      file("/data/a/list.csv", std::nullopt),  // 11
      file("/data/texts/list.csv"),            // 12
      file("/data/a/song.mp3"),                // 13
      file("/data/b/song.mp3"),                // 14
  };
  r->findings = {
      finding(1, FindingKind::Exact, 0, {1, 2}, 1.0f, 3072, 0, 0),
      finding(4, FindingKind::Extends, 7, {8}, 0.876f, 0, 0, 512),
      finding(2, FindingKind::Exact, 3, {4}, 1.0f, 2048, 0, 0, true),
      finding(3, FindingKind::Contains, 5, {6}, 0.9f, 0, 100, 0),
      finding(7, FindingKind::Exact, 13, {14}, 1.0f, 4096, 0, 0),
      finding(5, FindingKind::Diverged, 9, {10}, 0.6f, 0, 200, 300),
      finding(6, FindingKind::Similar, 11, {12}, 0.55f, 0, 1024, 1024),
  };
  Stats& s = r->stats;
  s.exact_groups = 3;
  s.same_volume_groups = 2;
  s.same_volume_bytes = 7168;
  s.cross_volume_groups = 1;
  s.exact_dupe_files = 4;
  s.near_pairs = 4;
  s.gain_bytes = 1836;
  return r;
}

// Draws the Review stage of `state` each frame, columns 800 points high in a 1320 × 860 window. Starts with
// two frames: rows and scroll areas take the sizes they measured in the frame before.
struct StageHarness {
  explicit StageHarness(AppState& state) {
    h.set_update([&state](const ui::Context& ctx, const ui::FrameInput&) {
      ui::begin_main_window();
      draw_review_stage(state, ctx, 800);
      ui::end_main_window();
    });
    h.frames(2);
  }
  ui::Harness h;
};

}  // namespace tarvo::review_test
