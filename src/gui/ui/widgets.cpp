// The facade's widgets: each places itself in the current row, draws through ImGui with the requested style,
// shows its hover text (also while disabled) and records itself for tests.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "gui/ui/internal.hpp"

namespace tarvo::ui {

namespace {

using detail::place_item;
using detail::record;
using detail::to_u32;
using detail::to_vec4;

FontStyle style_of(bool strong, bool mono) {
  return mono ? FontStyle::Mono : strong ? FontStyle::Strong : FontStyle::Regular;
}

ImVec2 text_size(ImFont* f, std::string_view text) {
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

Color lighten(Color c, int amount) {
  auto up = [amount](uint8_t v) { return static_cast<uint8_t>(std::min(255, v + amount)); };
  return Color{up(c.r), up(c.g), up(c.b), c.a};
}

// Scoped disabled section: BeginDisabled(false) is harmless but the pairing must hold.
struct Disabled {
  explicit Disabled(bool disabled) { ImGui::BeginDisabled(disabled); }
  ~Disabled() { ImGui::EndDisabled(); }
};

std::string effective_hover(bool enabled, std::string_view hover, std::string_view disabled_hover) {
  return std::string(enabled ? hover : disabled_hover);
}

Item make_item(ItemKind kind, std::string id, std::string_view text, bool enabled, std::string hover) {
  Item item;
  item.kind = kind;
  item.id = std::move(id);
  item.text = std::string(text);
  item.enabled = enabled;
  item.hover = std::move(hover);
  return item;
}

}  // namespace

namespace detail {

void show_hover(std::string_view hover) {
  if (hover.empty()) return;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
    ImGui::TextUnformatted(hover.data(), hover.data() + hover.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

}  // namespace detail

void push_text_style(const TextStyle& style) {
  ImGui::PushFont(font(style_of(style.strong, style.mono), style.size));
  ImGui::PushStyleColor(ImGuiCol_Text,
                        style.color ? to_vec4(*style.color) : ImGui::GetStyle().Colors[ImGuiCol_Text]);
}

void pop_text_style() {
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

float text_width(std::string_view text, const TextStyle& style) {
  return text_size(font(style_of(style.strong, style.mono), style.size), text).x;
}

void hover_text(std::string_view text) {
  detail::show_hover(text);
}

bool last_item_hovered() {
  return ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
}

// ---- label ----

void label(std::string_view text, const LabelOptions& o) {
  ImFont* f = font(style_of(o.strong, o.mono), o.size);
  const ImVec2 size = text_size(f, text);
  place_item(o.wrap ? std::min(size.x, std::max(1.0f, available_width())) : size.x, f->FontSize);
  ImGui::PushFont(f);
  if (o.color) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*o.color));
  if (o.wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (o.wrap) ImGui::PopTextWrapPos();
  if (o.color) ImGui::PopStyleColor();
  ImGui::PopFont();
  detail::show_hover(o.hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Label, std::string(text), text, true, std::string(o.hover));
    item.color = o.color;
    item.size = o.size;
    item.strong = o.strong;
    item.mono = o.mono;
    record(std::move(item));
  }
}

// ---- buttons ----

float button_width(std::string_view text, const ButtonOptions& o) {
  ImFont* f = font(style_of(o.strong, false), o.size);
  return std::max(o.min_width, text_size(f, text).x + 2 * ImGui::GetStyle().FramePadding.x);
}

bool button(std::string_view text, const ButtonOptions& o) {
  ImFont* f = font(style_of(o.strong, false), o.size);
  const ImGuiStyle& st = ImGui::GetStyle();
  const float pad_y = o.small ? 0.0f : st.FramePadding.y;
  const float w = button_width(text, o);
  place_item(w, f->FontSize + 2 * pad_y);
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  int colors = 0;
  if (o.fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(*o.fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_vec4(lighten(*o.fill, 24)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_vec4(lighten(*o.fill, 48)));
    colors += 3;
  }
  if (o.text_color) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*o.text_color));
    ++colors;
  }
  ImGui::PushFont(f);
  if (o.small) ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(st.FramePadding.x, 0.0f));
  bool pressed;
  {
    Disabled disabled(!o.enabled);
    pressed = ImGui::Button(imgui_text.c_str(), ImVec2(w, 0.0f)) && o.enabled;
  }
  if (o.small) ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::PopStyleColor(colors);
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  detail::show_hover(hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Button, std::move(id), text, o.enabled, std::move(hover));
    item.color = o.text_color;
    item.fill = o.fill;
    item.size = o.size;
    item.strong = o.strong;
    item.activated = pressed;
    record(std::move(item));
  }
  return pressed;
}

bool selectable(std::string_view text, bool selected, const ItemOptions& o) {
  const float tw = text_size(ImGui::GetFont(), text).x;
  const float w = o.width > 0 ? o.width : o.width < 0 ? std::max(1.0f, available_width()) : tw;
  place_item(w, ImGui::GetTextLineHeight());
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  bool clicked;
  {
    Disabled disabled(!o.enabled);
    clicked = ImGui::Selectable(imgui_text.c_str(), selected, 0, ImVec2(w, 0.0f)) && o.enabled;
  }
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  detail::show_hover(hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Selectable, std::move(id), text, o.enabled, std::move(hover));
    item.selected = selected;
    item.activated = clicked;
    record(std::move(item));
  }
  return clicked;
}

bool checkbox(std::string_view text, bool& value, const ItemOptions& o) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float h = ImGui::GetFrameHeight();
  const float tw = text_size(ImGui::GetFont(), text).x;
  place_item(h + (tw > 0 ? st.ItemInnerSpacing.x + tw : 0.0f), h);
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  bool changed;
  {
    Disabled disabled(!o.enabled);
    changed = ImGui::Checkbox(imgui_text.c_str(), &value) && o.enabled;
  }
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  detail::show_hover(hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Checkbox, std::move(id), text, o.enabled, std::move(hover));
    item.selected = value;
    item.activated = changed;
    record(std::move(item));
  }
  return changed;
}

// ---- combo, slider, number field, text field ----

bool begin_combo(std::string_view id, std::string_view preview, const ItemOptions& o) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float w = o.width > 0 ? o.width
                              : text_size(ImGui::GetFont(), preview).x + 2 * st.FramePadding.x +
                                    ImGui::GetFrameHeight() + st.ItemInnerSpacing.x;
  place_item(w, ImGui::GetFrameHeight());
  const std::string imgui_id = "##" + std::string(id);
  ImGui::SetNextItemWidth(w);
  // An open combo begins its list window, which replaces the last item; keep the box's own rectangle.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  bool open;
  {
    Disabled disabled(!o.enabled);
    open = ImGui::BeginCombo(imgui_id.c_str(), std::string(preview).c_str());
  }
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  if (!open) detail::show_hover(hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Combo, std::string(id), preview, o.enabled, std::move(hover));
    item.selected = open;
    item.rect = Rect{at.x, at.y, at.x + w, at.y + ImGui::GetFrameHeight()};
    record(std::move(item));
  }
  return open;
}

void end_combo() {
  ImGui::EndCombo();
}

bool combo(std::string_view id, std::span<const std::string_view> entries, size_t& index,
           const ItemOptions& o) {
  const std::string_view preview = index < entries.size() ? entries[index] : std::string_view();
  bool changed = false;
  if (begin_combo(id, preview, o)) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (selectable(entries[i], i == index, {.width = -1}) && i != index) {
        index = i;
        changed = true;
      }
    }
    end_combo();
  }
  return changed;
}

bool slider(std::string_view text, float& value, float min, float max, const char* format,
            const ItemOptions& o) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float field = o.width > 0 ? o.width : 160.0f;
  const float tw = text_size(ImGui::GetFont(), text).x;
  place_item(field + (tw > 0 ? st.ItemInnerSpacing.x + tw : 0.0f), ImGui::GetFrameHeight());
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  ImGui::SetNextItemWidth(field);
  bool changed;
  {
    Disabled disabled(!o.enabled);
    changed =
        ImGui::SliderFloat(imgui_text.c_str(), &value, min, max, format, ImGuiSliderFlags_AlwaysClamp) &&
        o.enabled;
  }
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  detail::show_hover(hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Slider, std::move(id), text, o.enabled, std::move(hover));
    item.value = value;
    item.activated = changed;
    record(std::move(item));
  }
  return changed;
}

bool drag_u64(std::string_view id, uint64_t& value, float speed, uint64_t min, uint64_t max,
              const char* format, const ItemOptions& o) {
  const float w = o.width > 0 ? o.width : 140.0f;
  place_item(w, ImGui::GetFrameHeight());
  const std::string imgui_id = "##" + std::string(id);
  ImGui::SetNextItemWidth(w);
  bool changed;
  {
    Disabled disabled(!o.enabled);
    changed = ImGui::DragScalar(imgui_id.c_str(), ImGuiDataType_U64, &value, speed, &min, &max, format,
                                ImGuiSliderFlags_AlwaysClamp);
  }
  value = std::clamp(value, min, max);
  changed = changed && o.enabled;
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  detail::show_hover(hover);
  if (detail::recording()) {
    Item item =
        make_item(ItemKind::Drag, std::string(id), strprintf(format, static_cast<unsigned long long>(value)),
                  o.enabled, std::move(hover));
    item.value = static_cast<float>(value);
    item.activated = changed;
    record(std::move(item));
  }
  return changed;
}

bool text_field(std::string& text, const TextFieldOptions& o) {
  const float lines = 4.0f;
  const float h =
      o.multiline ? (o.height > 0 ? o.height
                                  : ImGui::GetTextLineHeight() * lines + 2 * ImGui::GetStyle().FramePadding.y)
                  : ImGui::GetFrameHeight();
  const float w = o.width > 0 ? o.width : std::max(1.0f, available_width());
  place_item(w, h);
  const std::string imgui_id = "##" + std::string(o.id);
  if (o.focus) ImGui::SetKeyboardFocusHere();
  if (o.mono) ImGui::PushFont(font(FontStyle::Mono, 0));
  bool changed;
  {
    Disabled disabled(!o.enabled);
    if (o.multiline) {
      changed = ImGui::InputTextMultiline(imgui_id.c_str(), &text, ImVec2(w, h));
    } else {
      ImGui::SetNextItemWidth(w);
      changed = o.hint.empty()
                    ? ImGui::InputText(imgui_id.c_str(), &text)
                    : ImGui::InputTextWithHint(imgui_id.c_str(), std::string(o.hint).c_str(), &text);
    }
  }
  if (o.mono) ImGui::PopFont();
  detail::show_hover(o.enabled ? o.hover : std::string_view());
  if (detail::recording()) {
    Item item = make_item(ItemKind::TextField, std::string(o.id), text, o.enabled,
                          std::string(o.enabled ? o.hover : std::string_view()));
    item.activated = changed;
    item.mono = o.mono;
    record(std::move(item));
  }
  return changed;
}

// ---- progress and spinner ----

void progress_bar(float fraction, std::string_view text, const ProgressOptions& o) {
  if (!(fraction >= 0.0f)) fraction = 0.0f;  // also catches NaN
  fraction = std::min(fraction, 1.0f);
  const float w = o.width > 0 ? o.width : std::max(1.0f, available_width());
  const float h = o.height > 0 ? o.height : ImGui::GetFrameHeight();
  place_item(w, h);
  const Color fill = o.fill.value_or(Color{54, 96, 160});
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float r = ImGui::GetStyle().FrameRounding;
  dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), to_u32(colors::dark_fill), r);
  if (o.animate) {
    // An indeterminate bar: a block a third of the width sweeps across once every 1.5 seconds.
    const float t = static_cast<float>(std::fmod(ImGui::GetTime(), 1.5) / 1.5);
    const float block = w / 3.0f;
    const float x0 = std::max(p.x, p.x - block + (w + block) * t);
    const float x1 = std::min(p.x + w, p.x - block + (w + block) * t + block);
    if (x1 > x0) dl->AddRectFilled(ImVec2(x0, p.y), ImVec2(x1, p.y + h), to_u32(fill), r);
    current_context().request_repaint_after(std::chrono::milliseconds(16));
  } else if (fraction > 0.0f) {
    dl->AddRectFilled(p, ImVec2(p.x + w * fraction, p.y + h), to_u32(fill), r);
  }
  if (!text.empty()) {
    const ImVec2 ts = text_size(ImGui::GetFont(), text);
    const ImVec2 at(p.x + std::max(0.0f, (w - ts.x) * 0.5f), p.y + (h - ts.y) * 0.5f);
    dl->PushClipRect(p, ImVec2(p.x + w, p.y + h), true);
    dl->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
    dl->PopClipRect();
  }
  if (detail::recording()) {
    Item item = make_item(ItemKind::Progress, std::string(text), text, true, {});
    item.value = o.animate ? 0.0f : fraction;
    item.selected = o.animate;
    item.fill = fill;
    record(std::move(item));
  }
}

void spinner(float size, std::optional<Color> color) {
  place_item(size, size);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float radius = size * 0.5f - 1.0f;
  const ImVec2 centre(p.x + size * 0.5f, p.y + size * 0.5f);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  const int segments = 24;
  dl->PathClear();
  for (int i = 0; i <= segments; ++i) {
    const float a = start + (static_cast<float>(i) / segments) * 4.2f;  // a three-quarter arc
    dl->PathLineTo(ImVec2(centre.x + std::cos(a) * radius, centre.y + std::sin(a) * radius));
  }
  const Color c = color.value_or(colors::light);
  dl->PathStroke(to_u32(c), 0, std::max(1.5f, size / 8.0f));
  current_context().request_repaint_after(std::chrono::milliseconds(16));
  if (detail::recording()) {
    Item item = make_item(ItemKind::Spinner, "spinner", {}, true, {});
    item.color = c;
    item.size = size;
    record(std::move(item));
  }
}

// ---- header and menus ----

bool collapsing_header(std::string_view text, bool default_open, std::string_view id) {
  place_item(std::max(1.0f, available_width()), ImGui::GetFrameHeight());
  std::string rid;
  const std::string imgui_text = detail::imgui_label(text, id, rid);
  const bool open =
      ImGui::CollapsingHeader(imgui_text.c_str(), default_open ? ImGuiTreeNodeFlags_DefaultOpen : 0);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Header, std::move(rid), text, true, {});
    item.selected = open;
    item.activated = ImGui::IsItemToggledOpen();
    record(std::move(item));
  }
  return open;
}

bool begin_popup_menu(std::string_view id) {
  return ImGui::BeginPopupContextItem(std::string(id).c_str());
}

void end_popup_menu() {
  ImGui::EndPopup();
}

bool menu_item(std::string_view text, const ItemOptions& o) {
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  const bool clicked = ImGui::MenuItem(imgui_text.c_str(), nullptr, false, o.enabled) && o.enabled;
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  detail::show_hover(hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::MenuItem, std::move(id), text, o.enabled, std::move(hover));
    item.activated = clicked;
    record(std::move(item));
  }
  return clicked;
}

// ---- clipboard ----

void set_clipboard_text(std::string_view text) {
  ImGui::SetClipboardText(std::string(text).c_str());
}

}  // namespace tarvo::ui
