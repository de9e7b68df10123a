// A headless window that draws one review screen over a test's own application state.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "gui/shell/app_state.hpp"
#include "gui/ui/harness.hpp"

namespace tarvo::review_test {

struct ScreenHarness {
  using Draw = std::function<void(AppState&, const ui::Context&)>;

  explicit ScreenHarness(Draw draw, float width = 1320, float height = 860)
      : state(std::make_unique<AppState>()), h(width, height) {
    h.set_update([this, draw = std::move(draw)](const ui::Context& ctx, const ui::FrameInput&) {
      ui::begin_main_window();
      draw(*state, ctx);
      ui::end_main_window();
    });
  }

  const ui::Item* find(std::string_view text) const { return h.find(text); }
  // The first item of `kind` whose text is `text`.
  const ui::Item* find(ui::ItemKind kind, std::string_view text) const {
    for (const ui::Item& item : h.items())
      if (item.kind == kind && item.text == text) return &item;
    return nullptr;
  }
  size_t count(ui::ItemKind kind) const {
    size_t n = 0;
    for (const ui::Item& item : h.items()) n += item.kind == kind;
    return n;
  }

  std::unique_ptr<AppState> state;
  ui::Harness h;
};

}  // namespace tarvo::review_test
