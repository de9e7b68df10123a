// Headless frames for tests: a real ImGui context with the real fonts (atlas built on the CPU, nothing
// rendered, no display), driving an application's update and recording every facade item of each frame.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui/ui.hpp"

namespace tarvo::ui {

class Harness {
 public:
  using Update = std::function<void(const Context& ctx, const FrameInput& input)>;

  // A window of `width` × `height` points; `update` may be set later with set_update or set_app.
  explicit Harness(float width = 1320, float height = 860);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void set_update(Update update);
  void set_app(App& app);  // the app must outlive its use here
  const Context& context() const;

  // Runs one frame: delivers the queued input, calls the update, records its items.
  void frame();
  // Runs `n` frames.
  void frames(int n);

  // Items of the last frame, in drawing order.
  const FrameRecord& items() const;
  // The first item of the last frame whose text (or, failing that, id) equals `text`; null when none.
  const Item* find(std::string_view text) const;
  // Every item of the last frame whose text contains `part`.
  std::vector<const Item*> find_all_containing(std::string_view part) const;

  // Clicks the first item with text or id `text` of the last frame with the primary button (press in one
  // frame, release in the next) and returns whether the widget reported the click. False when the item is
  // absent, outside the window or disabled.
  bool click(std::string_view text);
  // Moves the mouse over the item and runs a frame; false when the item is absent.
  bool hover(std::string_view text);
  // Clicks at a point of the window (for backdrops); runs two frames.
  void click_at(float x, float y);

  // Queues a key event for the next frame (both into FrameInput and into ImGui's key state).
  void press_key(Key key, bool ctrl = false, bool shift = false);
  // Queues typed text for the next frame (into the focused text field).
  void type_text(std::string_view text);
  void drop_paths(std::vector<std::filesystem::path> paths);
  // Answers the pending screenshot requests in the next frame with `image`.
  void answer_screenshots(const Image& image);

  // The harness holds the process's monotonic clock still for its lifetime (unless a test installed a clock
  // of its own first), so that nothing drawn depends on how fast a loaded machine runs the frames: a status
  // message never expires between two frames. Moves that clock on.
  void advance_clock(std::chrono::milliseconds by);

  // What the application asked of its context so far.
  int repaint_requests() const;
  std::chrono::milliseconds last_repaint_delay() const;  // the latest request_repaint_after delay
  size_t pending_screenshots() const;
  bool close_requested() const;
  // The text last put on the clipboard.
  const std::string& clipboard() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarvo::ui
