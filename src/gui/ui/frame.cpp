// The frame contract (input, context handle) and the facade's per-frame state: recorder and stacking fixes.
#include <imgui.h>
#include <imgui_internal.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <fstream>
#include <functional>
#include <string_view>
#include <utility>

#include "gui/ui/internal.hpp"

namespace tarvo::ui {

namespace {

const Context* g_context = nullptr;
FrameRecord* g_recorder = nullptr;
bool g_layout_changed = false;
// Redraws asked for in a row because of changes; a layout that never settles must not spin the window.
int g_change_repaints = 0;
constexpr int kMaxChangeRepaints = 3;
// Hashes of the hover text shown in the frame before and in this one (0: none).
size_t g_hover_before = 0, g_hover_now = 0;

}  // namespace

bool FrameInput::key_pressed(Key key) const {
  for (const KeyEvent& e : keys)
    if (e.key == key && e.pressed) return true;
  return false;
}

bool FrameInput::ctrl_pressed(Key key) const {
  for (const KeyEvent& e : keys)
    if (e.key == key && e.pressed && e.ctrl) return true;
  return false;
}

void Context::request_repaint() const {
  if (host_) host_->request_repaint();
}
void Context::request_repaint_after(std::chrono::milliseconds delay) const {
  if (host_) host_->request_repaint_after(delay);
}
void Context::request_screenshot(std::any user_data) const {
  if (host_) host_->request_screenshot(std::move(user_data));
}
void Context::request_close() const {
  if (host_) host_->request_close();
}

const Context& current_context() {
  static const Context none;
  return g_context ? *g_context : none;
}

void set_recorder(FrameRecord* record) {
  g_recorder = record;
}

std::string_view item_kind_name(ItemKind kind) {
  static constexpr std::string_view names[] = {
      "label",     "button",     "selectable", "checkbox",    "combo",  "slider",
      "drag",      "text_field", "progress",   "spinner",     "header", "menu_item",
      "separator", "rect",       "modal",      "scroll_area", "table",  "tooltip"};
  const auto i = static_cast<size_t>(kind);
  return i < std::size(names) ? names[i] : "unknown";
}

namespace detail {

ImU32 to_u32(Color c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}
ImVec4 to_vec4(Color c) {
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
}

Color to_color(const ImVec4& v) {
  auto byte = [](float x) { return static_cast<uint8_t>(std::lround(std::clamp(x, 0.0f, 1.0f) * 255.0f)); };
  return Color{byte(v.x), byte(v.y), byte(v.z), byte(v.w)};
}

bool recording() {
  return g_recorder != nullptr;
}

void record(Item item) {
  if (!g_recorder) return;
  if (item.rect.x1 == 0 && item.rect.y1 == 0) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    item.rect = Rect{a.x, a.y, b.x, b.y};
  }
  g_recorder->push_back(std::move(item));
}

void begin_frame_state(const Context* ctx) {
  g_context = ctx;
  g_layout_changed = false;
}

void note_layout_change() {
  g_layout_changed = true;
}

void note_hover_shown(std::string_view hover) {
  g_hover_now = std::hash<std::string_view>()(hover) | 1;
}

void end_frame_state() {
  // Modals are brought to the front on every frame they are drawn; popups (combo lists, menus) and tooltips
  // opened from them must stay above, so they are re-fronted last, in their existing order.
  ImGuiContext& g = *GImGui;
  ImVector<ImGuiWindow*> on_top;
  for (ImGuiWindow* w : g.Windows)
    if (w->Active && !(w->Flags & ImGuiWindowFlags_ChildWindow) &&
        (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)))
      on_top.push_back(w);
  for (ImGuiWindow* w : on_top)
    if (w->Flags & ImGuiWindowFlags_Popup) ImGui::BringWindowToDisplayFront(w);
  for (ImGuiWindow* w : on_top)
    if (w->Flags & ImGuiWindowFlags_Tooltip) ImGui::BringWindowToDisplayFront(w);
  reset_layout_stacks();
  if (g_hover_now != g_hover_before) g_layout_changed = true;
  g_hover_before = std::exchange(g_hover_now, 0);
  if (g_layout_changed && g_context && g_change_repaints < kMaxChangeRepaints) {
    ++g_change_repaints;
    g_context->request_repaint();
  } else if (!g_layout_changed) {
    g_change_repaints = 0;
  }
  g_context = nullptr;
}

void forget_frame_state() {
  // The hover shown in an old context's last frame is not on the new one's screen: compared with it, the
  // new context's first idle frame would count as a change and ask for a repaint nothing needs.
  g_layout_changed = false;
  g_change_repaints = 0;
  g_hover_before = g_hover_now = 0;
}

std::string imgui_label(std::string_view text, std::string_view id, std::string& recorded_id) {
  std::string label(text);
  if (!id.empty()) {
    label += "##";
    label += id;
  }
  recorded_id = std::string(id.empty() ? text : id);
  std::string scratch;
  const std::string_view shown = drawable_text(text, scratch);
  if (shown.data() == text.data()) return label;
  return std::string(shown) + "###" + label;
}

}  // namespace detail

// ---- PNG ----

namespace {

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_flush_nothing(png_structp) {}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& image) {
  if (image.width <= 0 || image.height <= 0)
    return fail(strprintf("cannot encode an empty image (%d x %d)", image.width, image.height));
  if (image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
    return fail(strprintf("image of %d x %d has %zu bytes of pixels, expected %zu", image.width, image.height,
                          image.rgba.size(), static_cast<size_t>(image.width) * image.height * 4));
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return fail("cannot start the PNG encoder (out of memory)");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("cannot start the PNG encoder (out of memory)");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("the PNG encoder failed");
  }
  png_set_write_fn(png, &out, png_append, png_flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Window pictures are mostly flat fills and text: unfiltered rows at a low compression level deflate
  // smaller than adaptively filtered ones at the default level (about a sixth smaller on the Duplicates
  // screen) in a quarter of the time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.rgba.data() + static_cast<size_t>(y) * image.width * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Status write_png(const Image& image, const std::filesystem::path& path) {
  auto bytes = encode_png(image);
  if (!bytes) return fail(bytes.error().with_context("could not write the image " + path_text(path)));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  if (!out || !out.flush())
    return fail(
        strprintf("could not write the image %s: %s", path_text(path).c_str(), errno_text(errno).c_str()));
  return {};
}

}  // namespace tarvo::ui
