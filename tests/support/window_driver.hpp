// Drives the real window as a user would: the whole app draws each frame into a record, the test's step()
// looks at what was drawn and clicks through the window's own input path (GLFW callbacks), one step at a
// time. Pictures asked for with a text name are written to `<shots>/<name>.png`.
#pragma once

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/base.hpp"
#include "fs_fixture.hpp"
#include "gui/shell/frame.hpp"
#include "platform/platform.hpp"

namespace tarvo::testing {

// The window's clock in a driven run: it moves only with the run, a frame's worth each frame and a moment of
// aiming before each click, never with the machine's. A button that just took another's place (and ignores
// clicks for 600 ms) is clicked the way a person clicks it, and a loaded machine cannot make a status
// expire before the run has read it. It starts at the real time so that names stamped with it stay unique.
class PacedClock final : public platform::Clock {
 public:
  platform::SystemTime system_now() const override {
    return system_start_ + std::chrono::duration_cast<platform::SystemTime::duration>(elapsed());
  }
  platform::MonoTime mono_now() const override { return mono_start_ + elapsed(); }
  void advance(std::chrono::milliseconds by) {
    offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  }

 private:
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(offset_ns_.load()); }
  const platform::SystemTime system_start_ = std::chrono::system_clock::now();
  const platform::MonoTime mono_start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ns_{0};
};

class WindowDriver : public ui::App {
 public:
  // `run_name` starts every failure text; a run that takes more than `max_frames` frames fails.
  WindowDriver(std::unique_ptr<ShellApp> shell, std::string run_name, fs::path shots, int max_frames)
      : shell_(std::move(shell)),
        run_name_(std::move(run_name)),
        shots_(std::move(shots)),
        max_frames_(max_frames) {}
  // Never freed: job threads may read the clock until the process ends.
  // What the clock moves on by each frame (a 60 Hz display's frame).
  static constexpr std::chrono::milliseconds kFrameTime{16};
  static PacedClock& clock() {
    static PacedClock& c = *new PacedClock;
    return c;
  }

  void update(const ui::Context& ctx, const ui::FrameInput& input) final {
    for (const ui::Screenshot& shot : input.screenshots) {
      // Pictures with other tags are the app's own (the feedback screenshot) and reach it below.
      const auto* name = std::any_cast<std::string>(&shot.user_data);
      if (!name || shots_.empty()) continue;
      if (!ui::write_png(shot.image, shots_ / (*name + ".png"))) fail("could not write " + *name);
      shots_taken_ += 1;
    }
    before_frame();
    record_.clear();
    ui::set_recorder(&record_);
    shell_->update(ctx, input);
    ui::set_recorder(nullptr);
    if (pasting_) finish_paste();
    ++in_step_;
    step(ctx);
    clock().advance(kFrameTime);
    ctx.request_repaint();
    if (++frames_ > max_frames_) fail("the window never got past step " + std::to_string(step_));
  }

 protected:
  // Called once a frame after the frame's drawing; `in_step_` counts the frames spent in `step_`.
  virtual void step(const ui::Context& ctx) = 0;
  // Called once a frame before the app draws.
  virtual void before_frame() {}

  AppState& state() { return shell_->state(); }

  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", run_name_.c_str(), why.c_str());
    std::_Exit(3);
  }

  // The first item drawn last frame whose text or id is `text`.
  const ui::Item* find(std::string_view text) const {
    for (const ui::Item& item : record_)
      if (item.text == text || item.id == text) return &item;
    return nullptr;
  }
  const ui::Item* find(ui::ItemKind kind, std::string_view text) const {
    for (const ui::Item& item : record_)
      if (item.kind == kind && (item.text == text || item.id == text)) return &item;
    return nullptr;
  }

  // Pastes `text` into the focused field `field` the way a user does: the text goes to the clipboard and
  // Ctrl+V goes down. The keys are let go as soon as the next frame has drawn: the toolkit repeats a key held
  // for 0.275 s of real time, and a key that is down for one frame only is never repeated, however long
  // that frame takes. That frame's field must then hold exactly `text`, or the run fails at once, naming the
  // field and both texts.
  void paste(std::string_view field, const std::string& text) {
    if (pasting_) fail("a paste into " + pasting_->field + " has not landed yet");
    GLFWwindow* window = glfwGetCurrentContext();
    glfwSetClipboardString(window, text.c_str());
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_V, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
    // The callbacks run inside this frame; the modifier summary the toolkit checks at the frame's end must
    // agree with them.
    ImGui::GetIO().KeyMods = ImGuiKeyModFlags_Ctrl;
    pasting_ = Paste{std::string(field), text};
  }

  // A left click in the middle of the item, through the window's mouse path.
  void click(const ui::Item& item) const {
    if (!item.enabled) fail("disabled: " + item.text);
    clock().advance(std::chrono::milliseconds(700));
    GLFWwindow* window = glfwGetCurrentContext();
    ImGui_ImplGlfw_CursorEnterCallback(window, 1);
    glfwSetCursorPos(window, (item.rect.x0 + item.rect.x1) / 2, (item.rect.y0 + item.rect.y1) / 2);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
    ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  }
  void click(std::string_view text) const {
    const ui::Item* item = find(text);
    if (!item) fail("nothing to click: " + std::string(text));
    click(*item);
  }
  void click(ui::ItemKind kind, std::string_view text) const {
    const ui::Item* item = find(kind, text);
    if (!item) fail("nothing to click: " + std::string(text));
    click(*item);
  }

  void next() {
    step_ += 1;
    in_step_ = 0;
  }

  const ui::FrameRecord& record() const { return record_; }

  int step_ = 0;
  int in_step_ = 0;
  int shots_taken_ = 0;

 private:
  platform::ClockOverride paced_{clock()};
  std::unique_ptr<ShellApp> shell_;
  std::string run_name_;
  fs::path shots_;
  int max_frames_;
  ui::FrameRecord record_;
  int frames_ = 0;

  // A paste whose keys are down: they went down after a frame's drawing, so the toolkit saw them first in
  // this frame, which is the only frame they are held for.
  struct Paste {
    std::string field;
    std::string text;
  };
  std::optional<Paste> pasting_;

  void finish_paste() {
    GLFWwindow* window = glfwGetCurrentContext();
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_V, 0, GLFW_RELEASE, GLFW_MOD_CONTROL);
    ImGui_ImplGlfw_KeyCallback(window, GLFW_KEY_LEFT_CONTROL, 0, GLFW_RELEASE, 0);
    ImGui::GetIO().KeyMods = ImGuiKeyModFlags_None;
    const Paste done = *std::exchange(pasting_, std::nullopt);
    const ui::Item* item = find(ui::ItemKind::TextField, done.field);
    if (!item)
      fail("the field " + done.field + " was not drawn after '" + done.text + "' was pasted into it");
    if (item->text != done.text)
      fail("the field " + done.field + " holds '" + item->text + "' after '" + done.text +
           "' was pasted into it");
  }
};

// The `name=value` lines of a report file a window run wrote.
inline std::map<std::string, std::string> read_report(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_all(path));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace tarvo::testing
