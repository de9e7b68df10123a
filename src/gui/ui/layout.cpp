// Layout the toolkit lacks: horizontal rows that centre and wrap their items, framed blocks with margins and
// a filled background, scroll areas that follow their content up to a maximum height, grids, clipped lists,
// the main window and stacked modals with a backdrop each.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "gui/ui/internal.hpp"

namespace tarvo::ui {

namespace {

using detail::record;
using detail::to_u32;
using detail::to_vec4;

struct RowState {
  // The row lays out only items drawn directly into it: not those in a frame, child window, table or popup
  // opened inside it.
  ImGuiWindow* window = nullptr;
  ImGuiTable* table = nullptr;
  size_t frame_depth = 0;
  bool wrap = false;
  float spacing = 0;
  ImGuiID key = 0;
  float start_x = 0;
  float max_x = 0;
  float line_top = 0;
  float line_bottom = 0;
  float centre_height = 0;  // tallest item of this row in the previous frame
  float tallest = 0;        // tallest item so far in this frame
  int count = 0;
  bool pending = false;  // an item was placed and its rectangle is not read yet
  float next_x = 0;
  std::optional<float> forced_x;
};

struct FrameState {
  ImGuiID key = 0;
  ImGuiWindow* window = nullptr;
  float right = 0;  // content right edge inside the margin
  ImDrawList* draw_list = nullptr;
  std::unique_ptr<ImDrawListSplitter> splitter;
  FrameStyle style;
  ImVec2 start;
  float avail = 0;
  float saved_work_max_x = 0;
  float saved_content_max_x = 0;
};

struct Sizes {
  float w = 0, h = 0;
  float tallest = 0;  // rows: their tallest item
};

struct LayoutState {
  std::vector<RowState> rows;
  std::vector<FrameState> frames;
  // Sizes measured in the previous frame, by layout key: rows (for centring), frames placed inside rows,
  // scroll content heights.
  std::unordered_map<ImGuiID, Sizes> sizes;
  std::vector<ImGuiID> scroll_keys;
};

// Created on first use, so the facade also works from code that runs before main.
LayoutState& layout() {
  static LayoutState state;
  return state;
}

ImGuiID layout_key(const char* kind) {
  // Keyed by the ImGui id stack plus a per-window ordinal, so the same row finds its sizes next frame.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGuiStorage* st = &w->StateStorage;
  const ImGuiID counter_id = ImGui::GetID(kind);
  const int frame = ImGui::GetFrameCount();
  // Counters reset on the first use in each frame.
  const ImGuiID stamp_id = counter_id ^ 0x5bd1e995u;
  if (st->GetInt(stamp_id, -1) != frame) {
    st->SetInt(stamp_id, frame);
    st->SetInt(counter_id, 0);
  }
  const int n = st->GetInt(counter_id, 0);
  st->SetInt(counter_id, n + 1);
  return ImHashData(&n, sizeof n, counter_id);
}

// The row that lays out the next item, or null.
RowState* active_row() {
  if (layout().rows.empty()) return nullptr;
  RowState& r = layout().rows.back();
  if (r.window != ImGui::GetCurrentWindow() || r.frame_depth != layout().frames.size() ||
      r.table != GImGui->CurrentTable)
    return nullptr;
  return &r;
}

void settle_pending(RowState& r) {
  if (!r.pending) return;
  r.pending = false;
  const ImVec2 max = ImGui::GetItemRectMax();
  r.next_x = max.x + r.spacing;
  r.line_bottom = std::max(r.line_bottom, max.y);
}

// Window storage key of a self-sizing window's content width.
constexpr ImGuiID kContentWidthKey = 0x7a72c0deu;
// A held modal's top edge, and the frames it has been open: the auto-sized window takes a few frames to
// reach its size, and its top is held only once it has.
constexpr ImGuiID kHeldTopKey = 0x7a72c0dfu;
constexpr ImGuiID kOpenFramesKey = 0x7a72c0e0u;
constexpr int kFramesToSettle = 3;
// Content width of a modal that fixes none: wide enough for a sentence, narrow enough to read.
constexpr float kDefaultModalContentWidth = 480.0f;

// Stores a measured size, noting a change the next frame must redraw with.
void remember_size(ImGuiID key, const Sizes& now) {
  const auto it = layout().sizes.find(key);
  if (it == layout().sizes.end() || std::abs(it->second.w - now.w) > 0.5f ||
      std::abs(it->second.h - now.h) > 0.5f)
    detail::note_layout_change();
  layout().sizes[key] = now;
}

}  // namespace

namespace detail {

float region_right() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  float right = ImGui::GetContentRegionMaxAbs().x;
  if ((w->Flags & ImGuiWindowFlags_AlwaysAutoResize) && !GImGui->CurrentTable) {
    right = w->DC.CursorStartPos.x + w->StateStorage.GetFloat(kContentWidthKey, kDefaultModalContentWidth);
    for (auto it = layout().frames.rbegin(); it != layout().frames.rend(); ++it)
      if (it->window == w) {
        right = std::min(right, it->right);
        break;
      }
  }
  return right;
}

void place_item(float width, float height) {
  RowState* row = active_row();
  if (!row) return;
  RowState& r = *row;
  settle_pending(r);
  float x = r.count == 0 ? r.start_x : r.next_x;
  if (r.forced_x) {
    x = std::max(x, *r.forced_x);
    r.forced_x.reset();
  }
  if (r.wrap && r.count > 0 && x + width > r.max_x) {
    r.line_top = r.line_bottom + ImGui::GetStyle().ItemSpacing.y;
    x = r.start_x;
  }
  const float y = r.line_top + std::max(0.0f, (r.centre_height - height) * 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  r.tallest = std::max(r.tallest, height);
  ++r.count;
  r.pending = true;
}

std::optional<float> row_line_width() {
  const RowState* r = active_row();
  if (!r || !r->wrap) return std::nullopt;
  return std::max(0.0f, r->max_x - r->start_x);
}

}  // namespace detail

float available_width() {
  if (RowState* row = active_row()) {
    RowState& r = *row;
    settle_pending(r);
    const float x = r.count == 0 ? r.start_x : r.next_x;
    return std::max(0.0f, r.max_x - x);
  }
  return std::max(0.0f, detail::region_right() - ImGui::GetCursorScreenPos().x);
}

namespace {
struct BottomReserve {
  ImGuiWindow* window = nullptr;
  int frame = -1;
  float points = 0;
};
BottomReserve& bottom_reserve() {
  static BottomReserve r;
  return r;
}
}  // namespace

void reserve_bottom(float points) {
  bottom_reserve() = BottomReserve{ImGui::GetCurrentWindow(), ImGui::GetFrameCount(), std::max(0.0f, points)};
}

float available_height() {
  float avail = ImGui::GetContentRegionAvail().y;
  const BottomReserve& r = bottom_reserve();
  if (r.window == ImGui::GetCurrentWindow() && r.frame == ImGui::GetFrameCount()) avail -= r.points;
  return std::max(0.0f, avail);
}

void align_right(float width) {
  if (RowState* r = active_row()) {
    r->forced_x = r->max_x - width;
    return;
  }
  const float x = ImGui::GetContentRegionMax().x - width;
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
}

void separator() {
  ImGui::Separator();
  if (detail::recording()) {
    Item item;
    item.kind = ItemKind::Separator;
    record(std::move(item));
  }
}

void space(float points) {
  if (active_row()) {
    detail::place_item(points, 0);
    ImGui::Dummy(ImVec2(points, 0));
    return;
  }
  // Extra space between two items, on top of the usual item spacing (a Dummy would add the spacing twice).
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->DC.CursorPos.y += points;
  w->DC.CursorMaxPos.y = std::max(w->DC.CursorMaxPos.y, w->DC.CursorPos.y - ImGui::GetStyle().ItemSpacing.y);
}

void same_line(float spacing) {
  if (spacing < 0)
    ImGui::SameLine();
  else
    ImGui::SameLine(0.0f, spacing);
}

// ---- rows ----

void begin_row(const RowOptions& options) {
  const ImGuiID key = layout_key("##tarvo-row");
  // A row inside a row is placed as one item, with the size it had last frame.
  const auto known = layout().sizes.find(key);
  if (known != layout().sizes.end())
    detail::place_item(known->second.w, known->second.h);
  else
    detail::place_item(0, 0);
  RowState r;
  r.window = ImGui::GetCurrentWindow();
  r.table = GImGui->CurrentTable;
  r.frame_depth = layout().frames.size();
  r.wrap = options.wrap;
  r.spacing = options.spacing >= 0 ? options.spacing : ImGui::GetStyle().ItemSpacing.x;
  r.key = key;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  r.start_x = p.x;
  r.max_x = detail::region_right();
  r.line_top = r.line_bottom = p.y;
  if (known != layout().sizes.end()) r.centre_height = known->second.tallest;
  ImGui::BeginGroup();
  layout().rows.push_back(r);
}

void end_row() {
  if (layout().rows.empty()) return;
  RowState r = layout().rows.back();
  settle_pending(r);
  layout().rows.pop_back();
  ImGui::EndGroup();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  remember_size(r.key, Sizes{b.x - a.x, b.y - a.y, r.tallest});
}

// ---- frames ----

void begin_frame(const FrameStyle& style) {
  const ImGuiID key = layout_key("##tarvo-frame");
  const auto known = layout().sizes.find(key);
  if (known != layout().sizes.end())
    detail::place_item(known->second.w, known->second.h);
  else
    detail::place_item(0, 0);
  FrameState f;
  f.key = key;
  f.style = style;
  f.draw_list = ImGui::GetWindowDrawList();
  f.splitter = std::make_unique<ImDrawListSplitter>();
  f.start = ImGui::GetCursorScreenPos();
  // Measured from the cursor: the row (if any) has placed the frame already.
  const RowState* row = active_row();
  f.avail = std::max(1.0f, (row ? row->max_x : detail::region_right()) - f.start.x);
  // Content goes to channel 1; the background is drawn into channel 0 once the content's size is known.
  f.splitter->Split(f.draw_list, 2);
  f.splitter->SetCurrentChannel(f.draw_list, 1);
  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(ImVec2(f.start.x + style.margin.left, f.start.y + style.margin.top));
  ImGui::BeginGroup();
  // Keep wrapped text, full-width widgets and tables off the right margin.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  f.saved_work_max_x = w->WorkRect.Max.x;
  f.saved_content_max_x = w->ContentRegionRect.Max.x;
  const float right = f.start.x + f.avail - style.margin.right;
  f.window = w;
  f.right = right;
  w->WorkRect.Max.x = std::min(w->WorkRect.Max.x, right);
  w->ContentRegionRect.Max.x = std::min(w->ContentRegionRect.Max.x, right);
  layout().frames.push_back(std::move(f));
}

void end_frame() {
  if (layout().frames.empty()) return;
  FrameState f = std::move(layout().frames.back());
  layout().frames.pop_back();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGui::EndGroup();
  const ImVec2 inner_max = ImGui::GetItemRectMax();
  w->WorkRect.Max.x = f.saved_work_max_x;
  w->ContentRegionRect.Max.x = f.saved_content_max_x;
  const FrameStyle& s = f.style;
  const ImVec2 outer_max(s.full_width ? f.start.x + f.avail : inner_max.x + s.margin.right,
                         std::max(inner_max.y, f.start.y + s.margin.top) + s.margin.bottom);
  ImGui::SetCursorScreenPos(f.start);
  ImGui::Dummy(ImVec2(outer_max.x - f.start.x, outer_max.y - f.start.y));
  ImGui::EndGroup();
  f.splitter->SetCurrentChannel(f.draw_list, 0);
  if (s.fill) f.draw_list->AddRectFilled(f.start, outer_max, to_u32(*s.fill), s.radius);
  if (s.stroke && s.stroke_width > 0)
    f.draw_list->AddRect(f.start, outer_max, to_u32(*s.stroke), s.radius, 0, s.stroke_width);
  f.splitter->Merge(f.draw_list);
  remember_size(f.key, Sizes{outer_max.x - f.start.x, outer_max.y - f.start.y});
}

// ---- scroll areas ----

void begin_scroll(std::string_view id, float max_height) {
  const std::string sid(id);
  const ImGuiID key = ImGui::GetID(sid.c_str());
  const float avail = std::max(1.0f, available_height());
  float h = std::min(max_height, avail);
  if (const auto known = layout().sizes.find(key); known != layout().sizes.end())
    h = std::min(h, known->second.h);
  h = std::max(1.0f, h);
  detail::place_item(std::max(1.0f, available_width()), h);
  ImGui::BeginChild(sid.c_str(), ImVec2(0.0f, h), false);
  layout().scroll_keys.push_back(key);
  if (detail::recording()) {
    Item item;
    item.kind = ItemKind::ScrollArea;
    item.id = sid;
    item.value = h;
    const ImVec2 a = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    item.rect = Rect{a.x, a.y, a.x + size.x, a.y + size.y};
    record(std::move(item));
  }
}

void end_scroll() {
  if (layout().scroll_keys.empty()) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // The content's extent ends at the last line's box; glyphs that reach below it (an underscore, the tail of
  // a "j") and the frame padding of a last button need room under it, or the area cuts them off.
  const ImGuiStyle& st = ImGui::GetStyle();
  remember_size(layout().scroll_keys.back(), Sizes{0, w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y +
                                                          st.FramePadding.y + st.ItemSpacing.y});
  layout().scroll_keys.pop_back();
  ImGui::EndChild();
}

// ---- tables ----

bool begin_table(std::string_view id, int columns, const TableOptions& o) {
  ImGuiTableFlags flags = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX;
  if (o.striped) flags |= ImGuiTableFlags_RowBg;
  if (o.borders) flags |= ImGuiTableFlags_Borders;
  ImVec2 pad = ImGui::GetStyle().CellPadding;
  if (o.spacing_x >= 0) pad.x = o.spacing_x * 0.5f;
  if (o.spacing_y >= 0) pad.y = o.spacing_y * 0.5f;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, pad);
  const bool open = ImGui::BeginTable(std::string(id).c_str(), columns, flags);
  ImGui::PopStyleVar();
  if (detail::recording()) {
    Item item;
    item.kind = ItemKind::Table;
    item.id = std::string(id);
    item.value = static_cast<float>(columns);
    record(std::move(item));
  }
  return open;
}

void table_next_row() {
  ImGui::TableNextRow();
}
void table_next_column() {
  ImGui::TableNextColumn();
}
void end_table() {
  ImGui::EndTable();
}

void clipped_list(size_t count, const std::function<void(size_t row)>& draw_row, float row_height) {
  if (count == 0) return;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(std::min<size_t>(count, INT32_MAX)), row_height > 0 ? row_height : -1.0f);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) draw_row(static_cast<size_t>(i));
  clipper.End();
}

// ---- painting ----

Rect allocate(float width, float height, std::string_view id) {
  if (width <= 0) width = std::max(1.0f, available_width());
  detail::place_item(width, height);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  if (id.empty())
    ImGui::Dummy(ImVec2(width, height));
  else
    ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(width, std::max(1.0f, height)));
  return Rect{p.x, p.y, p.x + width, p.y + height};
}

void paint_rect(const Rect& rect, Color color, float radius) {
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(rect.x0, rect.y0), ImVec2(rect.x1, rect.y1), to_u32(color),
                                            radius);
  if (detail::recording()) {
    Item item;
    item.kind = ItemKind::Rect;
    item.color = color;
    item.rect = rect;
    record(std::move(item));
  }
}

// ---- windows ----

void begin_main_window() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##tarvo-main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(2);
}

void end_main_window() {
  ImGui::End();
}

ModalResult begin_modal(std::string_view id, const ModalOptions& o) {
  ModalResult result;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const std::string sid(id);

  // The backdrop: a window over the whole viewport that takes the clicks meant for what lies below.
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(with_alpha(colors::black, o.backdrop_alpha)));
  ImGui::Begin(("##tarvo-backdrop-" + sid).c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  result.backdrop_clicked = ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  // The modal itself, centred, sized to its content (or to the fixed width), never taller than the viewport.
  const float max_h = std::max(100.0f, vp->Size.y - 32.0f);
  ImGuiWindow* before = o.hold_top ? ImGui::FindWindowByName(sid.c_str()) : nullptr;
  // Held only while it stays open: a window that was closed opens centred again.
  const bool held =
      before && before->WasActive && before->StateStorage.GetInt(kOpenFramesKey, 0) >= kFramesToSettle;
  if (held) {
    const float height = std::min(before->Size.y, max_h);
    const float top = std::clamp(before->StateStorage.GetFloat(kHeldTopKey, before->Pos.y), vp->Pos.y + 16.0f,
                                 std::max(vp->Pos.y + 16.0f, vp->Pos.y + vp->Size.y - 16.0f - height));
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, top), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  } else {
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  if (o.width > 0)
    ImGui::SetNextWindowSizeConstraints(ImVec2(o.width, 0), ImVec2(o.width, max_h));
  else
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(std::max(100.0f, vp->Size.x - 32.0f), max_h));
  const ImGuiStyle& st = ImGui::GetStyle();
  const FrameStyle frame = o.frame.value_or(FrameStyle{
      .margin = Margin::symmetric(st.WindowPadding.x, st.WindowPadding.y),
      .fill = colors::window_fill,
      .stroke = Color{110, 110, 128, 128},
      .stroke_width = st.PopupBorderSize,
      .radius = st.PopupRounding,
  });
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.margin.left, frame.margin.top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, frame.radius);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, frame.stroke ? frame.stroke_width : 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(frame.fill.value_or(colors::window_fill)));
  ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(frame.stroke.value_or(Color{0, 0, 0, 0})));
  ImGui::Begin(sid.c_str(), nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (o.hold_top) {
    const bool reopened = !(before && before->WasActive);
    const int frames = reopened ? 1 : window->StateStorage.GetInt(kOpenFramesKey, 0) + 1;
    window->StateStorage.SetInt(kOpenFramesKey, std::min(frames, kFramesToSettle));
    if (!held) window->StateStorage.SetFloat(kHeldTopKey, window->Pos.y);
  }
  ImGui::BringWindowToDisplayFront(window);
  if (ImGui::IsWindowAppearing()) ImGui::SetWindowFocus();
  window->StateStorage.SetFloat(kContentWidthKey, o.width > 0
                                                      ? o.width - frame.margin.left - frame.margin.right
                                                      : kDefaultModalContentWidth);
  if (detail::recording()) {
    Item item;
    item.kind = ItemKind::Modal;
    item.id = sid;
    item.text = sid;
    item.value = o.backdrop_alpha;
    item.activated = result.backdrop_clicked;
    const ImVec2 a = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    item.rect = Rect{a.x, a.y, a.x + size.x, a.y + size.y};
    record(std::move(item));
  }
  return result;
}

void end_modal() {
  ImGui::End();
}

void fix_content_width(float width) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->StateStorage.SetFloat(kContentWidthKey, width);
  w->DC.CursorMaxPos.x = std::max(w->DC.CursorMaxPos.x, w->DC.CursorStartPos.x + width);
}

namespace detail {

namespace {
unsigned g_layout_generation = 0;
}  // namespace

unsigned layout_generation() {
  return g_layout_generation;
}

void forget_layout() {
  ++g_layout_generation;
  // Sizes are keyed by ImGui ids, which a new context hands out again: a new context starts measuring afresh.
  layout() = LayoutState{};
  forget_frame_state();
}

void reset_layout_stacks() {
  // A frame that ended with unbalanced begin/end calls must not leak into the next one.
  layout().rows.clear();
  layout().frames.clear();
  layout().scroll_keys.clear();
}

}  // namespace detail

}  // namespace tarvo::ui
