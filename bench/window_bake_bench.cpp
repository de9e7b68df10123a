// The real window's frames that bake a screenful of new characters: GLFW, OpenGL 3 and the window's own
// runner under a virtual display. Each screen shows 40 rows of names that mix Chinese, Japanese and Korean,
// in two sizes, every Han and Hangul character one that no screen before has shown, so each screen's first
// frame notes a few hundred characters and the next frame bakes them and adds their rows to the texture. The
// first
// `--earlier N` screens (default 20) grow the atlas; the next `--timed M` screens (default 10) are measured.
//
// A frame's time is the interval between the starts of two consecutive updates: the frame that bakes runs
// from the update that first shows the characters to the update that draws them, which holds the rest of that
// frame (render, swap), the bake, the texture's new rows and the next frame's start. The frame after it,
// which bakes nothing, is the yardstick. Goal: the frame that bakes under 50 ms.
//
//     xvfb-run -a -s '-screen 0 1400x900x24' ./build/bench/window_bake_bench [--earlier N] [--timed M]
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/runner/runner.hpp"
#include "gui/ui/ui.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 40;

// UTF-8 of one character of the Basic Multilingual Plane from U+0800.
std::string utf8(unsigned c) {
  std::string s;
  s += static_cast<char>(0xE0 | (c >> 12));
  s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

// Han and Hangul characters handed out in order, so no two screens share one; Kana repeat.
struct Letters {
  unsigned han = 0x4E00;
  unsigned hangul = 0xAC00;
  unsigned kana = 0x30A1;

  std::string word() {
    std::string s;
    for (int i = 0; i < 2; ++i) s += utf8(han++);
    for (int i = 0; i < 2; ++i) s += utf8(kana = kana >= 0x30F6 ? 0x30A1 : kana + 1);
    s += "-";
    for (int i = 0; i < 2; ++i) s += utf8(hangul++);
    return s;
  }
};

struct Screen {
  std::vector<std::string> names, folders;
};

Screen make_screen(Letters& letters, int index) {
  Screen s;
  for (int r = 0; r < kRows; ++r) {
    s.folders.push_back("/data/p" + std::to_string(index) + "/" + letters.word() + "/" + letters.word());
    s.names.push_back(letters.word() + "-" + std::to_string(r) + ".txt");
  }
  return s;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class BakeApp final : public tarvo::ui::App {
 public:
  BakeApp(int earlier, int timed) : earlier_(earlier), timed_(timed) {
    Letters letters;
    for (int i = 0; i < earlier + timed; ++i) screens_.push_back(make_screen(letters, i));
  }

  void update(const tarvo::ui::Context& ctx, const tarvo::ui::FrameInput&) override {
    const Clock::time_point now = Clock::now();
    // Three frames per screen: the one that shows its characters, the one that bakes them, a steady one.
    const int warm_up = 3;
    const int step = frame_ - warm_up;
    if (step >= 0) {
      const int screen = step / 3, phase = step % 3;
      if (screen >= earlier_ && screen < earlier_ + timed_) {
        if (phase == 1) bake_.push_back(ms(now - last_));
        if (phase == 2) steady_.push_back(ms(now - last_));
      }
      if (screen == earlier_ && phase == 0) rows_before_ = ImGui::GetIO().Fonts->TexHeight;
      if (screen == earlier_ + timed_) {
        rows_after_ = ImGui::GetIO().Fonts->TexHeight;
        ctx.request_close();
        return;
      }
      draw(screens_[static_cast<size_t>(screen)]);
    } else {
      draw(Screen{});
    }
    last_ = now;
    ++frame_;
    ctx.request_repaint();
  }

  void closed(const tarvo::ui::FrameInput&) override {
    std::printf("window_bake_bench: %d earlier screens, %d timed, %d rows of names each\n", earlier_, timed_,
                kRows);
    std::printf("  atlas texture rows before the timed screens %d, after %d (width %d)\n", rows_before_,
                rows_after_, ImGui::GetIO().Fonts->TexWidth);
    std::printf("  frame that bakes a screenful: median %.2f ms (min %.2f, max %.2f)\n", median(bake_),
                bake_.empty() ? 0 : *std::min_element(bake_.begin(), bake_.end()),
                bake_.empty() ? 0 : *std::max_element(bake_.begin(), bake_.end()));
    std::printf("  the frame after it:          median %.2f ms\n", median(steady_));
    std::printf("  each frame that bakes (ms):");
    for (double b : bake_) std::printf(" %.1f", b);
    std::printf("\n");
  }

 private:
  static void draw(const Screen& s) {
    tarvo::ui::begin_main_window();
    tarvo::ui::label("Names", {.size = 18, .strong = true});
    for (size_t r = 0; r < s.names.size(); ++r) {
      tarvo::ui::label(s.names[r], {.wrap = false});
      tarvo::ui::label(s.folders[r], {.size = 11, .wrap = false});
    }
    tarvo::ui::end_main_window();
  }

  int earlier_, timed_;
  std::vector<Screen> screens_;
  int frame_ = 0;
  Clock::time_point last_{};
  std::vector<double> bake_, steady_;
  int rows_before_ = 0, rows_after_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int earlier = 20, timed = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--earlier") == 0) {
      earlier = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--timed") == 0) {
      timed = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: window_bake_bench [--earlier N] [--timed M]\n");
      return 2;
    }
  }
  const tarvo::Status ran = tarvo::runner::run_window(
      tarvo::runner::WindowOptions{}, [&](const tarvo::ui::Context&) -> std::unique_ptr<tarvo::ui::App> {
        return std::make_unique<BakeApp>(earlier, std::max(timed, 1));
      });
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().chain().c_str());
    return 1;
  }
  return 0;
}
