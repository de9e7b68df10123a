// Headless frames: a real ImGui context per harness over one font atlas per process (building the atlas is
// the slow part, so tests share it), with mouse and keys driven by the test instead of a window.
#include "gui/ui/harness.hpp"

#include <imgui.h>

#include <any>
#include <atomic>
#include <mutex>
#include <optional>

#include "gui/ui/internal.hpp"
#include "platform/platform.hpp"

namespace tarvo::ui {

namespace {

// No renderer reads the pixels: they are built for the glyph positions and freed.
void build_headless_atlas(ImFontAtlas& atlas) {
  build_atlas(atlas);
  atlas.ClearTexData();
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

ImFontAtlas* shared_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();  // lives for the process: contexts of later tests reuse it
    add_fonts(*a);
    build_headless_atlas(*a);
    return a;
  }();
  return atlas;
}

// Records what the application asks of its context; thread-safe like the runner's.
class HarnessHost : public FrameHost {
 public:
  void request_repaint() override {
    std::lock_guard lock(m_);
    ++repaints_;
  }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    std::lock_guard lock(m_);
    ++repaints_;
    last_delay_ = delay;
  }
  void request_screenshot(std::any user_data) override {
    std::lock_guard lock(m_);
    shots_.push_back(std::move(user_data));
  }
  void request_close() override {
    std::lock_guard lock(m_);
    close_ = true;
  }

  std::mutex m_;
  int repaints_ = 0;
  std::chrono::milliseconds last_delay_{0};
  std::vector<std::any> shots_;
  bool close_ = false;
};

}  // namespace

namespace {

// Wall time passes as usual (file names and time stamps stay unique); the monotonic time stands still until
// the test moves it. Job threads read it while the test moves it.
class StillMonoClock final : public platform::Clock {
 public:
  platform::SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  platform::MonoTime mono_now() const override { return platform::MonoTime(Ticks(ticks_.load())); }
  void advance(std::chrono::milliseconds by) { ticks_ += std::chrono::duration_cast<Ticks>(by).count(); }
  void restart() { ticks_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

 private:
  using Ticks = platform::MonoTime::duration;
  std::atomic<Ticks::rep> ticks_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

// One still clock for the process, reachable for its whole life: a job thread that outlives its harness (its
// state declared before the harness) may still read the clock it saw last.
StillMonoClock& still_clock() {
  static StillMonoClock* clock = new StillMonoClock;
  return *clock;
}

}  // namespace

struct Harness::State {
  StillMonoClock& clock = still_clock();
  std::optional<platform::ClockOverride> clock_override;
  ImGuiContext* imgui = nullptr;
  std::shared_ptr<HarnessHost> host = std::make_shared<HarnessHost>();
  Context ctx;
  Update update;
  float width = 0, height = 0;
  FrameRecord record;
  FrameInput input;  // for the next frame
  std::vector<Key> keys_down;
  std::string typed;
  bool ctrl = false;
  bool shift = false;
  ImVec2 mouse{-FLT_MAX, -FLT_MAX};
  bool mouse_down = false;
  std::string clipboard;
};

namespace {

void set_clipboard(void* user, const char* text) {
  *static_cast<std::string*>(user) = text;
}
const char* get_clipboard(void* user) {
  return static_cast<std::string*>(user)->c_str();
}

}  // namespace

Harness::Harness(float width, float height) : s_(std::make_unique<State>()) {
  s_->width = width;
  s_->height = height;
  if (dynamic_cast<const platform::RealClock*>(&platform::clock())) {
    s_->clock.restart();
    s_->clock_override.emplace(s_->clock);
  }
  s_->ctx = Context(s_->host);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  s_->imgui = ImGui::CreateContext(shared_atlas());
  detail::forget_layout();
  ImGui::SetCurrentContext(s_->imgui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  io.ClipboardUserData = &s_->clipboard;
  io.SetClipboardTextFn = set_clipboard;
  io.GetClipboardTextFn = get_clipboard;
  // Legacy key API: our Key values serve as the native key indices.
  const std::pair<int, Key> map[] = {
      {ImGuiKey_Tab, Key::Tab},
      {ImGuiKey_LeftArrow, Key::Left},
      {ImGuiKey_RightArrow, Key::Right},
      {ImGuiKey_UpArrow, Key::Up},
      {ImGuiKey_DownArrow, Key::Down},
      {ImGuiKey_PageUp, Key::PageUp},
      {ImGuiKey_PageDown, Key::PageDown},
      {ImGuiKey_Home, Key::Home},
      {ImGuiKey_End, Key::End},
      {ImGuiKey_Delete, Key::Delete},
      {ImGuiKey_Backspace, Key::Backspace},
      {ImGuiKey_Space, Key::Space},
      {ImGuiKey_Enter, Key::Enter},
      {ImGuiKey_Escape, Key::Escape},
      {ImGuiKey_KeyPadEnter, Key::Enter},
      {ImGuiKey_A, Key::A},
      {ImGuiKey_C, Key::C},
      {ImGuiKey_V, Key::V},
      {ImGuiKey_X, Key::X},
      {ImGuiKey_Y, Key::Y},
      {ImGuiKey_Z, Key::Z},
  };
  for (auto [imgui_key, key] : map) io.KeyMap[imgui_key] = static_cast<int>(key);
  install_theme();
  ImGui::SetCurrentContext(previous ? previous : s_->imgui);
}

Harness::~Harness() {
  // A screenshot request nobody answered may hold the context, and so this host, in its user data.
  std::vector<std::any> unanswered;
  {
    std::lock_guard lock(s_->host->m_);
    unanswered.swap(s_->host->shots_);
  }
  unanswered.clear();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(s_->imgui);
  if (previous != s_->imgui) ImGui::SetCurrentContext(previous);
}

void Harness::advance_clock(std::chrono::milliseconds by) {
  s_->clock.advance(by);
}

void Harness::set_update(Update update) {
  s_->update = std::move(update);
}

void Harness::set_app(App& app) {
  s_->update = [&app](const Context& ctx, const FrameInput& input) { app.update(ctx, input); };
}

const Context& Harness::context() const {
  return s_->ctx;
}

void Harness::frame() {
  ImGui::SetCurrentContext(s_->imgui);
  ImGuiIO& io = ImGui::GetIO();
  // As the window does: fonts first asked for in the last frame are baked before this one.
  if (bake_requested_fonts(*io.Fonts)) build_headless_atlas(*io.Fonts);
  bake_noted_characters(*io.Fonts);
  io.DisplaySize = ImVec2(s_->width, s_->height);
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = s_->mouse;
  io.MouseDown[0] = s_->mouse_down;
  for (bool& down : io.KeysDown) down = false;
  for (Key k : s_->keys_down) io.KeysDown[static_cast<int>(k)] = true;
  io.KeyCtrl = s_->ctrl;
  io.KeyShift = s_->shift;
  if (!s_->typed.empty()) io.AddInputCharactersUTF8(s_->typed.c_str());
  s_->typed.clear();

  FrameInput input = std::move(s_->input);
  s_->input = FrameInput{};
  s_->record.clear();
  ImGui::NewFrame();
  set_recorder(&s_->record);
  detail::begin_frame_state(&s_->ctx);
  if (s_->update) s_->update(s_->ctx, input);
  detail::end_frame_state();
  set_recorder(nullptr);
  ImGui::Render();
  // A key press lasts one frame.
  s_->keys_down.clear();
  s_->ctrl = false;
  s_->shift = false;
}

void Harness::frames(int n) {
  for (int i = 0; i < n; ++i) frame();
}

const FrameRecord& Harness::items() const {
  return s_->record;
}

const Item* Harness::find(std::string_view text) const {
  for (const Item& item : s_->record)
    if (item.text == text) return &item;
  for (const Item& item : s_->record)
    if (item.id == text) return &item;
  return nullptr;
}

std::vector<const Item*> Harness::find_all_containing(std::string_view part) const {
  std::vector<const Item*> out;
  for (const Item& item : s_->record)
    if (item.text.find(part) != std::string::npos) out.push_back(&item);
  return out;
}

namespace {

bool inside_window(const Rect& r, float w, float h) {
  const float cx = (r.x0 + r.x1) * 0.5f, cy = (r.y0 + r.y1) * 0.5f;
  return r.x1 > r.x0 && r.y1 > r.y0 && cx >= 0 && cy >= 0 && cx < w && cy < h;
}

}  // namespace

bool Harness::hover(std::string_view text) {
  const Item* item = find(text);
  if (!item) return false;
  s_->mouse = ImVec2((item->rect.x0 + item->rect.x1) * 0.5f, (item->rect.y0 + item->rect.y1) * 0.5f);
  frame();
  return true;
}

bool Harness::click(std::string_view text) {
  // Hover first: a window that just appeared may still move in its second frame, so the press uses the
  // position of the frame right before it.
  if (!hover(text)) return false;
  const Item* item = find(text);
  if (!item || !inside_window(item->rect, s_->width, s_->height)) return false;
  s_->mouse = ImVec2((item->rect.x0 + item->rect.x1) * 0.5f, (item->rect.y0 + item->rect.y1) * 0.5f);
  s_->mouse_down = true;
  frame();
  s_->mouse_down = false;
  frame();
  const Item* after = find(text);
  return after && after->activated;
}

void Harness::click_at(float x, float y) {
  s_->mouse = ImVec2(x, y);
  frame();
  s_->mouse_down = true;
  frame();
  s_->mouse_down = false;
}

void Harness::press_key(Key key, bool ctrl, bool shift) {
  s_->input.keys.push_back(KeyEvent{key, true, ctrl, shift});
  s_->keys_down.push_back(key);
  s_->ctrl = s_->ctrl || ctrl;
  s_->shift = s_->shift || shift;
}

void Harness::type_text(std::string_view text) {
  s_->typed += text;
}

void Harness::drop_paths(std::vector<std::filesystem::path> paths) {
  for (auto& p : paths) s_->input.dropped.push_back(std::move(p));
}

void Harness::answer_screenshots(const Image& image) {
  std::lock_guard lock(s_->host->m_);
  for (std::any& data : s_->host->shots_) s_->input.screenshots.push_back(Screenshot{image, std::move(data)});
  s_->host->shots_.clear();
}

int Harness::repaint_requests() const {
  std::lock_guard lock(s_->host->m_);
  return s_->host->repaints_;
}

std::chrono::milliseconds Harness::last_repaint_delay() const {
  std::lock_guard lock(s_->host->m_);
  return s_->host->last_delay_;
}

size_t Harness::pending_screenshots() const {
  std::lock_guard lock(s_->host->m_);
  return s_->host->shots_.size();
}

bool Harness::close_requested() const {
  std::lock_guard lock(s_->host->m_);
  return s_->host->close_;
}

const std::string& Harness::clipboard() const {
  return s_->clipboard;
}

}  // namespace tarvo::ui
