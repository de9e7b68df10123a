#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "gui/review/screens.hpp"
#include "review_harness.hpp"

namespace tarvo {
namespace {

using review_test::ScreenHarness;
using ui::ItemKind;

// The toolkit's measures in effect while the funnel was drawn.
struct Metrics {
  float button_row = 0;    // height of one interactive row
  float item_spacing = 0;  // vertical gap between stacked items
};

ScreenHarness funnel(const ScanResult& result, Metrics* metrics = nullptr) {
  return ScreenHarness([&result, metrics](AppState& s, const ui::Context&) {
    if (metrics) *metrics = {ImGui::GetFrameHeight(), ImGui::GetStyle().ItemSpacing.y};
    draw_scan_funnel(s, result);
  });
}

// The bars of the funnel in drawing order: track then (when anything is counted) fill, as painted rectangles.
struct Bar {
  float top = 0;
  float track_width = 0;
  float fill_width = 0;  // 0: no fill
  std::optional<ui::Color> fill;
};
std::vector<Bar> bars(const ui::FrameRecord& items) {
  std::vector<Bar> out;
  for (const ui::Item& item : items) {
    if (item.kind != ItemKind::Rect) continue;
    if (item.color == ui::colors::dark_fill && std::abs(item.rect.height() - 4) < 0.01f) {
      out.push_back({item.rect.y0, item.rect.width(), 0, std::nullopt});
    } else if (!out.empty()) {
      out.back().fill_width = item.rect.width();
      out.back().fill = item.color;
    }
  }
  return out;
}

TEST(ScanFunnelTest, RowsBarsAndTotalsFromTheStats) {
  ScanResult r;
  Stats& s = r.stats;
  s.total_files = 10000;
  s.total_bytes = 3 * 1024 * 1024;
  s.size_candidate_files = 2500;
  s.size_candidate_bytes = 1536;
  s.partial_candidate_files = 1;
  s.exact_dupe_files = 0;
  s.same_volume_bytes = 1023;
  s.cross_volume_groups = 1234;
  s.cross_volume_bytes = 2048;
  s.near_pairs = 20000;  // more pairs than files: a full bar, never more
  s.gain_bytes = 5 * 1024;
  s.bytes_read = 1024 * 1024;
  s.elapsed_ms = 125000;
  Metrics m;
  ScreenHarness t = funnel(r, &m);
  t.state->near_enabled = true;
  t.h.frames(2);  // rows centre their items from the second frame on

  const std::vector<std::tuple<const char*, const char*, const char*>> rows = {
      {"listed", "10,000", "3.0 MiB"},
      {"share a length", "2,500", "1.5 KiB"},
      {"share a sample", "1", "1.5 KiB"},
      {"identical (same volume)", "0", "1023 B"},
      {"near-duplicate pairs", "20,000", "5.0 KiB"},
  };
  for (auto [label, count, bytes] : rows) {
    const ui::Item* l = t.find(label);
    ASSERT_NE(l, nullptr) << label;
    EXPECT_EQ(l->color, ui::colors::light);
    // The count and the bytes share the label's line and end at the column's right edge.
    const ui::Item* c = nullptr;
    const ui::Item* b = nullptr;
    for (const ui::Item& item : t.h.items()) {
      if (&item <= l) continue;
      if (!c && item.text == count)
        c = &item;
      else if (c && !b && item.text == bytes)
        b = &item;
    }
    ASSERT_TRUE(c && b) << label;
    EXPECT_TRUE(c->strong);
    EXPECT_EQ(b->color, ui::colors::grey);
    EXPECT_LT(c->rect.x1, b->rect.x0);
    EXPECT_NEAR(b->rect.x1, 1320 - 8, 2) << label;
  }
  const std::vector<Bar> b = bars(t.h.items());
  ASSERT_EQ(b.size(), 5u);
  // Each text line is one interactive row high with its label centred in it, the bar right under it.
  for (size_t i = 0; i < rows.size(); ++i) {
    const ui::Item* l = t.find(std::get<0>(rows[i]));
    const float centre = (l->rect.y0 + l->rect.y1) * 0.5f;
    EXPECT_NEAR(b[i].top - centre, m.button_row * 0.5f + m.item_spacing, 0.75f) << std::get<0>(rows[i]);
  }
  const float w = b[0].track_width;
  EXPECT_FLOAT_EQ(b[0].fill_width, w);  // listed: always full
  EXPECT_EQ(b[0].fill, ui::colors::grey);
  EXPECT_NEAR(b[1].fill_width, w * 0.25f, 0.01f);
  EXPECT_EQ(b[1].fill, ui::colors::blue);
  EXPECT_FLOAT_EQ(b[2].fill_width, 1.5f);  // 1 of 10,000 still shows
  EXPECT_EQ(b[3].fill, std::nullopt);      // nothing identical: track only
  EXPECT_FLOAT_EQ(b[4].fill_width, w);
  EXPECT_EQ(b[4].fill, ui::colors::orange);

  const ui::Item* same = t.find("1023 B");  // first is the row; the big number follows
  ASSERT_NE(same, nullptr);
  const auto big = t.h.find_all_containing("1023 B");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_FLOAT_EQ(big[1]->size, 22);
  EXPECT_EQ(big[1]->color, ui::colors::green);
  const ui::Item* protectd = t.find("PROTECTED  2.0 KiB across 1,234 cross-volume group(s)");
  ASSERT_NE(protectd, nullptr);
  EXPECT_EQ(protectd->color, ui::colors::orange);
  EXPECT_TRUE(protectd->strong);
  EXPECT_FALSE(protectd->hover.empty());
  EXPECT_NE(t.find("held only in the *other* copy of a near-match"), nullptr);
  EXPECT_NE(t.find("1.0 MiB read of 3.0 MiB (67% untouched)"), nullptr);
  EXPECT_NE(t.find("10,000 in 2m 05s"), nullptr);
  EXPECT_NE(t.find("deep pass: on"), nullptr);
}

TEST(ScanFunnelTest, EmptyResultAndOverReadFiles) {
  struct Case {
    Stats stats;
    const char* work;
    const char* time;
  };
  const Case cases[] = {
      {{}, "0 B read of 0 B (0% untouched)", "0 in 0 ms"},
      {{.total_files = 2, .total_bytes = 100, .bytes_read = 300, .elapsed_ms = 999},
       "300 B read of 100 B (0% untouched)",
       "2 in 999 ms"},
      {{.total_files = 3, .total_bytes = 100, .bytes_read = 0, .elapsed_ms = 59999},
       "0 B read of 100 B (100% untouched)",
       "3 in 60.0 s"},
  };
  for (const Case& c : cases) {
    ScanResult r;
    r.stats = c.stats;
    ScreenHarness t = funnel(r);
    t.h.frame();
    EXPECT_NE(t.find(c.work), nullptr) << c.work;
    EXPECT_NE(t.find(c.time), nullptr) << c.time;
    EXPECT_NE(t.find("deep pass: off"), nullptr);
    // No cross-volume bytes: no PROTECTED line.
    EXPECT_TRUE(t.h.find_all_containing("PROTECTED").empty());
    if (c.stats.total_files == 0) {
      for (const Bar& b : bars(t.h.items())) EXPECT_EQ(b.fill, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tarvo
