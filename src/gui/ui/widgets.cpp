// The facade's widgets: each places itself in the current row, draws through ImGui with the requested style,
// shows its hover text (also while disabled) and records itself for tests.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <unordered_map>
#include <vector>

#include "gui/ui/internal.hpp"
#include "platform/platform.hpp"

namespace tarvo::ui {

namespace {

using detail::place_item;
using detail::record;
using detail::to_u32;
using detail::to_vec4;

// Mono takes precedence over strong, so a text asking for both is drawn in the monospaced face.
FontStyle style_of(bool strong, bool mono) {
  return mono ? FontStyle::Mono : strong ? FontStyle::Strong : FontStyle::Regular;
}

// The size of `text` as the toolkit draws it as it is, one line.
ImVec2 raw_text_size(ImFont* f, std::string_view text) {
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// The size of `text` as the facade draws it (drawable_text), one line.
ImVec2 text_size(ImFont* f, std::string_view text) {
  // The scratch string only holds drawable_text's replacement when there is one, and it must
  // outlive the measurement because the returned view may point into it.
  std::string scratch;
  return raw_text_size(f, detail::drawable_text(text, scratch));
}

// Each channel is raised by `amount` and capped at 255, while alpha is kept; for example 240 + 24
// gives 255, not a wrapped 8.
Color lighten(Color c, int amount) {
  auto up = [amount](uint8_t v) { return static_cast<uint8_t>(std::min(255, v + amount)); };
  return Color{up(c.r), up(c.g), up(c.b), c.a};
}

// How far a button's fill is lightened while hovered and while pressed.
constexpr int kHoverLighten = 24;
constexpr int kPressLighten = 36;

// An animation (spinner, indeterminate bar) asks for its next frame this far ahead: smooth enough to show
// that work goes on, cheap enough that a long scan does not keep the window thread busy.
constexpr std::chrono::milliseconds kAnimationFrame(100);

// Each channel is linearised piecewise from its 0–255 value, and the three are weighted toward
// green, giving 0 for black and 1 for white.
double relative_luminance(Color c) {
  auto linear = [](uint8_t v) {
    const double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// The result moves each channel from `a` toward `b` by the fraction t, rounded, and keeps `a`'s
// alpha; halfway from 0 to 255 gives lround(127.5) = 128.
Color mix(Color a, Color b, float t) {
  auto m = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
  return Color{m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), a.a};
}

// Length of the UTF-8 sequence that starts with byte `lead` (1 for a stray continuation byte).
size_t utf8_length(unsigned char lead) {
  // Lead bytes 0x80–0xBF are continuation bytes and fall through to 1, so a broken sequence still
  // advances by one byte.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Scoped disabled section: BeginDisabled(false) is harmless but the pairing must hold.
struct Disabled {
  explicit Disabled(bool disabled) { ImGui::BeginDisabled(disabled); }
  ~Disabled() { ImGui::EndDisabled(); }
};

// A disabled item shows only disabled_hover, even when that is empty and an enabled hover text
// exists.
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
  // AllowWhenDisabled lets the tooltip explain why a greyed-out item cannot be used.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    note_hover_shown(hover);
    ImGui::BeginTooltip();
    // The tooltip wraps at 32 font heights; a 16-pixel font wraps at 512 pixels.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
    std::string scratch;
    const std::string_view shown = prepare_text(ImGui::GetFont(), hover, scratch);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    // A tooltip is recorded only on frames where it is actually shown, so tests can tell whether
    // hovering happened.
    if (recording()) {
      Item item;
      item.kind = ItemKind::Tooltip;
      item.text = std::string(hover);
      item.rect = Rect{-1, -1, -1, -1};  // not a placed item
      record(std::move(item));
    }
  }
}

}  // namespace detail

void push_text_style(const TextStyle& style) {
  // Pushes the font first and the colour second, so pop_text_style must pop them in the opposite
  // order.
  ImGui::PushFont(font(style_of(style.strong, style.mono), style.size));
  // When no colour is given, the current text colour is pushed anyway, so that pop_text_style
  // always pops exactly one colour.
  ImGui::PushStyleColor(ImGuiCol_Text,
                        style.color ? to_vec4(*style.color) : ImGui::GetStyle().Colors[ImGuiCol_Text]);
}

void pop_text_style() {
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

float text_width(std::string_view text, const TextStyle& style) {
  ImFont* f = font(style_of(style.strong, style.mono), style.size);
  detail::note_text(f, text);
  return text_size(f, text).x;
}

float text_height(std::string_view text, const TextStyle& style, float wrap_width) {
  ImFont* f = font(style_of(style.strong, style.mono), style.size);
  // An empty text still takes one line of height, so empty rows do not collapse.
  if (text.empty()) return f->FontSize;
  std::string scratch;
  text = detail::prepare_text(f, text, scratch);
  // The wrap width is kept at least 1, so a zero or negative width wraps at every character rather
  // than disabling wrapping.
  return f
      ->CalcTextSizeA(f->FontSize, FLT_MAX, std::max(1.0f, wrap_width), text.data(),
                      text.data() + text.size())
      .y;
}

std::string fit_text(std::string_view text, float width, const TextStyle& style) {
  ImFont* f = font(style_of(style.strong, style.mono), style.size);
  detail::note_text(f, text);
  // A text that already fits is returned unchanged, without an ellipsis.
  if (text_size(f, text).x <= width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // The room is what is left after the ellipsis. If it is negative, no character fits and the
  // result is the ellipsis alone.
  const float room = width - text_size(f, kEllipsis).x;
  // A text with nothing for drawable_text to replace (nearly every one) is measured as it is.
  std::string scratch;
  // drawable_text returns the input's own view when it replaces nothing, so comparing data
  // pointers tells whether prefixes can be measured directly without building scratch text each
  // time.
  const bool as_is = detail::drawable_text(text, scratch).data() == text.data();
  // Character by character while the start still fits: the widths of a line only grow.
  size_t keep = 0;
  while (keep < text.size()) {
    // Steps by whole UTF-8 sequences so the cut never splits a character; the min keeps a sequence
    // truncated at the end of the text from reading past it.
    const size_t next = std::min(text.size(), keep + utf8_length(static_cast<unsigned char>(text[keep])));
    const std::string_view start = text.substr(0, next);
    if ((as_is ? raw_text_size(f, start) : text_size(f, start)).x > room) break;
    keep = next;
  }
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

double contrast_ratio(Color a, Color b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  // The lighter luminance goes on top, so the ratio is the same in either order and ranges from 1
  // to 21; white on black gives (1 + 0.05) / (0 + 0.05) = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color readable_on(Color text, Color fill, double min_ratio) {
  // A text colour that already meets min_ratio is kept as is.
  if (contrast_ratio(text, fill) >= min_ratio) return text;
  // Tries 32 mixes toward white first and then toward black, returning the first that is readable.
  // Step 16 is a half-and-half mix, and a lighter result is preferred even when a darker one would
  // need fewer steps.
  for (const Color toward : {colors::white, colors::black}) {
    for (int step = 1; step <= 32; ++step) {
      const Color c = mix(text, toward, step / 32.0f);
      if (contrast_ratio(c, fill) >= min_ratio) return c;
    }
  }
  // When no mix reaches min_ratio, the answer is whichever of pure white or pure black contrasts
  // more with the fill; a tie goes to white.
  return contrast_ratio(colors::white, fill) >= contrast_ratio(colors::black, fill) ? colors::white
                                                                                    : colors::black;
}

Color button_text_on(Color fill) {
  // Scores a text colour by its lowest contrast over the three fills a button shows: normal,
  // hovered and pressed.
  auto worst = [fill](Color text) {
    return std::min({contrast_ratio(text, fill), contrast_ratio(text, lighten(fill, kHoverLighten)),
                     contrast_ratio(text, lighten(fill, kPressLighten))});
  };
  if (worst(colors::light) >= kReadableContrast) return colors::light;
  // If light text is not readable on all three fills, the choice is panel_fill or light, whichever
  // does better in the worst case, with ties going to panel_fill.
  return worst(colors::panel_fill) >= worst(colors::light) ? colors::panel_fill : colors::light;
}

void hover_text(std::string_view text) {
  detail::show_hover(text);
}

bool last_item_hovered() {
  return ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
}

// ---- label ----

void label(std::string_view full_text, const LabelOptions& o) {
  ImFont* f = font(style_of(o.strong, o.mono), o.size);
  std::string cut;
  std::string_view text = full_text;
  std::string_view hover = o.hover;
  // Ellipsis cutting applies only to labels that do not wrap, since a wrapping label shows
  // everything.
  if (!o.wrap && o.ellipsis) {
    cut = fit_text(full_text, std::max(1.0f, available_width()),
                   {.size = o.size, .strong = o.strong, .mono = o.mono});
    // The lengths differ only when fit_text appended the ellipsis. In that case the full text
    // becomes the tooltip, unless the caller gave one.
    if (cut.size() != full_text.size()) {
      text = cut;
      if (hover.empty()) hover = full_text;
    }
  }
  detail::note_text(f, text);
  const ImVec2 size = text_size(f, text);
  // In a wrapping row a label that fits on a line of its own moves to the next line whole rather than
  // wrapping inside the room left on this one; only a label wider than a whole line wraps inside itself.
  const float room = std::max(1.0f, detail::row_line_width().value_or(available_width()));
  place_item(o.wrap ? std::min(size.x, room) : size.x, f->FontSize);
  ImGui::PushFont(f);
  if (o.color) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*o.color));
  if (o.wrap) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // The wrap position is in window-local coordinates: the region's right edge minus the window's
    // screen position, plus its horizontal scroll.
    ImGui::PushTextWrapPos(std::max(1.0f, detail::region_right() - w->Pos.x + w->Scroll.x));
  }
  std::string scratch;
  const std::string_view shown = detail::drawable_text(text, scratch);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  if (o.wrap) ImGui::PopTextWrapPos();
  if (o.color) ImGui::PopStyleColor();
  ImGui::PopFont();
  detail::show_hover(hover);
  if (detail::recording()) {
    // The label's shown text, possibly cut, serves as both its id and its text in the record.
    Item item = make_item(ItemKind::Label, std::string(text), text, true, std::string(hover));
    item.color = o.color;
    item.size = o.size;
    item.strong = o.strong;
    item.mono = o.mono;
    record(std::move(item));
  }
}

// ---- buttons ----

namespace {

// A button that appeared where another one stood (a "Cancel" that became a "Scan" when the work ended), or a
// red one that moved (a banner pushed it down), ignores clicks for a moment: the click was aimed at what was
// there before. The time comes from the process clock, which tests replace.
constexpr std::chrono::milliseconds kPlaceGuard(600);

// One button as drawn in one frame, used to compare where it stood with where the next frame draws
// it.
struct PlacedButton {
  ImGuiID window = 0;
  ImGuiID id = 0;
  ImRect rect;
  // Buttons are compared only at equal scroll offsets, so scrolling never triggers the guard.
  float scroll = 0;  // the window's scroll offset: what the user scrolled away moved on purpose
  int frames = 1;    // frames in a row this button has been drawn
};

// Shared across every guarded button: `last` holds the previous frame's buttons and `current` the
// ones drawn so far this frame. changed_at holds, per id, when that button was last replaced or
// moved.
struct PlaceGuard {
  ImGuiContext* context = nullptr;
  unsigned generation = 0;
  int frame = -1;
  std::vector<PlacedButton> last, current;
  std::unordered_map<ImGuiID, platform::MonoTime> changed_at;
};

PlaceGuard& place_guard() {
  // A single process-wide instance. It is reset whenever the ImGui context or the layout
  // generation changes, so records from another context or layout are never compared.
  static PlaceGuard g;
  return g;
}

bool overlaps(const ImRect& a, const ImRect& b) {
  const float w = std::min(a.Max.x, b.Max.x) - std::max(a.Min.x, b.Min.x);
  const float h = std::min(a.Max.y, b.Max.y) - std::max(a.Min.y, b.Min.y);
  // Both overlaps must exceed one pixel, so buttons that only touch or share a border do not count
  // as overlapping.
  return w > 1.0f && h > 1.0f;
}

// Notes where the button just drawn stands and answers whether its clicks are to be ignored now.
bool guarded_button(ImGuiID id, bool destructive) {
  PlaceGuard& g = place_guard();
  if (g.context != ImGui::GetCurrentContext() || g.generation != detail::layout_generation())
    g = PlaceGuard{.context = ImGui::GetCurrentContext(), .generation = detail::layout_generation()};
  const platform::MonoTime now = platform::mono_now();
  // The first guarded button of a new frame rolls current into last and drops timestamps older
  // than the guard time, which keeps changed_at small.
  if (g.frame != ImGui::GetFrameCount()) {
    g.frame = ImGui::GetFrameCount();
    g.last = std::move(g.current);
    g.current.clear();
    std::erase_if(g.changed_at, [&](const auto& e) { return now - e.second >= kPlaceGuard; });
  }
  const ImGuiID window = ImGui::GetCurrentWindow()->ID;
  const float scroll = ImGui::GetScrollY();
  // Reads the last item's rectangle, so this must be called right after the button item, before
  // anything else is submitted.
  const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  int frames = 1;
  // Counts consecutive frames per id. A button missing from the previous frame starts again at 1.
  for (const PlacedButton& before : g.last)
    if (before.window == window && before.id == id) frames = before.frames + 1;
  for (const PlacedButton& before : g.last) {
    // A button drawn for the first time settles into place on its next frame (rows and windows measure
    // themselves first); only one that stood still for a frame counts.
    if (before.window != window || before.scroll != scroll || before.frames < 2) continue;
    // Replacement needs a different id overlapping by more than a pixel. A move applies only to
    // destructive buttons and needs a shift of more than 2 pixels on either axis.
    const bool replaced = before.id != id && overlaps(before.rect, rect);
    const bool moved =
        destructive && before.id == id &&
        (std::abs(before.rect.Min.x - rect.Min.x) > 2.0f || std::abs(before.rect.Min.y - rect.Min.y) > 2.0f);
    if (replaced || moved) {
      g.changed_at[id] = now;
      break;
    }
  }
  g.current.push_back(PlacedButton{window, id, rect, scroll, frames});
  const auto it = g.changed_at.find(id);
  if (it == g.changed_at.end()) return false;
  // While the guard runs, clicks are cancelled. If a button changed 450 ms ago, the repaint is
  // asked for 150 ms later, rounded up so the wake-up is not early.
  if (now - it->second < kPlaceGuard) {
    // The next frame that accepts clicks must come even if nothing else asks for one.
    current_context().request_repaint_after(
        std::chrono::ceil<std::chrono::milliseconds>(kPlaceGuard - (now - it->second)));
    return true;
  }
  return false;
}

}  // namespace

float button_width(std::string_view text, const ButtonOptions& o) {
  ImFont* f = font(style_of(o.strong, false), o.size);
  detail::note_text(f, text);
  // min_width is a floor; longer text widens the button past it, with frame padding on both sides.
  return std::max(o.min_width, text_size(f, text).x + 2 * ImGui::GetStyle().FramePadding.x);
}

namespace {
// Set by every button() call, so it reflects only the most recent button.
bool g_last_button_focused = false;  // window thread only

// One enabled button drawn between begin_focus_ring and end_focus_ring, kept with what SetNavID
// needs to move focus to it; the rectangle is stored relative to its window.
struct RingMember {
  ImGuiWindow* window = nullptr;
  ImGuiID id = 0;
  ImRect rect_rel;
  ImGuiNavLayer layer = ImGuiNavLayer_Main;
  ImGuiID scope = 0;
  bool focused = false;
};
bool g_ring_open = false;        // window thread only
std::vector<RingMember> g_ring;  // window thread only

void join_focus_ring(bool focused) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiContext& g = *GImGui;
  g_ring.push_back({.window = window,
                    .id = g.LastItemData.ID,
                    .rect_rel = ImGui::WindowRectAbsToRel(window, g.LastItemData.NavRect),
                    .layer = window->DC.NavLayerCurrent,
                    .scope = window->DC.NavFocusScopeIdCurrent,
                    .focused = focused});
}
}  // namespace

bool last_button_focused() {
  return g_last_button_focused;
}

// Opens collection: each enabled button drawn until end_focus_ring joins the ring in drawing
// order.
void begin_focus_ring() {
  g_ring.clear();
  g_ring_open = true;
}

void end_focus_ring(int step) {
  g_ring_open = false;
  if (g_ring.empty()) return;
  const int n = static_cast<int>(g_ring.size());
  int at = -1;
  // If several members claim focus, the last one drawn counts.
  for (int i = 0; i < n; ++i)
    if (g_ring[static_cast<size_t>(i)].focused) at = i;
  if (step != 0) {
    // Wraps around in both directions: with n = 3, step 1 from index 2 gives 0, and step −1 from 0
    // gives ((−1 % 3) + 3) % 3 = 2. With nothing focused, a forward step takes the first member
    // and a backward step the last.
    at = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    const RingMember& m = g_ring[static_cast<size_t>(at)];
    // NavWindow is set before SetNavID so focus can move into another window's button.
    GImGui->NavWindow = m.window;
    ImGui::SetNavID(m.id, m.layer, m.scope, m.rect_rel);
  }
  // The toolkit hides the ring after any mouse click; here it must show where Enter goes.
  if (at >= 0) GImGui->NavDisableHighlight = false;
  g_ring.clear();
}

bool button(std::string_view text, const ButtonOptions& o) {
  ImFont* f = font(style_of(o.strong, false), o.size);
  const ImGuiStyle& st = ImGui::GetStyle();
  // A small button drops vertical padding, making it exactly one font height tall.
  const float pad_y = o.small ? 0.0f : st.FramePadding.y;
  const float w = button_width(text, o);
  place_item(w, f->FontSize + 2 * pad_y);
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  // Counts the pushed colours so a single PopStyleColor removes exactly those.
  int colors = 0;
  if (o.fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(*o.fill));
    // The hover and pressed fills are the lightened variants that button_text_on checks contrast
    // against.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_vec4(lighten(*o.fill, kHoverLighten)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_vec4(lighten(*o.fill, kPressLighten)));
    colors += 3;
  }
  if (o.text_color || o.fill) {
    // An explicit text colour wins; otherwise the text colour is chosen to stay readable on the
    // custom fill in all three states.
    ImGui::PushStyleColor(ImGuiCol_Text,
                          to_vec4(o.text_color.value_or(button_text_on(o.fill.value_or(Color{})))));
    ++colors;
  }
  ImGui::PushFont(f);
  if (o.small) ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(st.FramePadding.x, 0.0f));
  bool pressed;
  {
    Disabled disabled(!o.enabled);
    // The `&& o.enabled` means a disabled button never reports a press.
    pressed = ImGui::Button(imgui_text.c_str(), ImVec2(w, 0.0f)) && o.enabled;
  }
  if (o.default_focus) ImGui::SetItemDefaultFocus();
  g_last_button_focused = ImGui::IsItemFocused();
  // Disabled buttons stay out of the focus ring, so stepping through the ring skips them.
  if (g_ring_open && o.enabled) join_focus_ring(g_last_button_focused);
  // Passing colors::red as the fill marks a button destructive, which enables the moved check in
  // guarded_button.
  if (guarded_button(ImGui::GetItemID(), o.fill == colors::red)) pressed = false;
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
    item.focused = g_last_button_focused;
    record(std::move(item));
  }
  return pressed;
}

bool selectable(std::string_view text, bool selected, const ItemOptions& o) {
  std::string scratch;
  const std::string_view shown = detail::prepare_text(ImGui::GetFont(), text, scratch);
  const float tw = text_size(ImGui::GetFont(), shown).x;
  // A positive width is fixed, a negative one fills the available width, and zero uses the text's
  // own width.
  const float w = o.width > 0 ? o.width : o.width < 0 ? std::max(1.0f, available_width()) : tw;
  place_item(w, ImGui::GetTextLineHeight());
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  // The text is drawn here rather than by the toolkit, so that its colour can follow the fill under it: a
  // coloured row text stays readable on the hover and selection fills.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The "##" prefix keeps the label as id only, so the toolkit draws no text and the text below is
  // drawn instead.
  const std::string hidden = "##" + imgui_text;
  bool clicked;
  {
    Disabled disabled(!o.enabled);
    clicked = ImGui::Selectable(hidden.c_str(), selected, 0, ImVec2(w, 0.0f)) && o.enabled;
    const bool hovered = ImGui::IsItemHovered();
    const ImVec4* palette = ImGui::GetStyle().Colors;
    Color text_color = detail::to_color(palette[ImGuiCol_Text]);
    if (hovered || selected) {
      // Picks the fill the row shows: the active colour while pressed under the mouse, the hovered
      // colour when hovered, otherwise the selection colour.
      const ImGuiCol fill = ImGui::IsItemActive() && hovered ? ImGuiCol_HeaderActive
                            : hovered                        ? ImGuiCol_HeaderHovered
                                                             : ImGuiCol_Header;
      text_color = readable_on(text_color, detail::to_color(palette[fill]));
    }
    // Clips the drawn text to the item's width, so a long entry cannot spill past a fixed-width
    // row.
    const ImVec4 clip(at.x, at.y, at.x + w, ImGui::GetItemRectMax().y);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at,
                                        ImGui::GetColorU32(detail::to_vec4(text_color)), shown.data(),
                                        shown.data() + shown.size(), 0.0f, &clip);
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
  detail::note_text(ImGui::GetFont(), text);
  const float tw = text_size(ImGui::GetFont(), text).x;
  // The width is the square box of frame height, plus inner spacing and text width only when there
  // is text.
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
  std::string scratch;
  const std::string shown(detail::prepare_text(ImGui::GetFont(), preview, scratch));
  // The default width fits the preview text, padding on both sides, the square arrow button of
  // frame height and the spacing before it.
  const float w = o.width > 0 ? o.width
                              : text_size(ImGui::GetFont(), preview).x + 2 * st.FramePadding.x +
                                    ImGui::GetFrameHeight() + st.ItemInnerSpacing.x;
  place_item(w, ImGui::GetFrameHeight());
  const std::string imgui_id = "##" + std::string(id);
  ImGui::SetNextItemWidth(w);
  // An open combo begins its list window, which replaces the last item; keep the box's own rectangle.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The disabled section must close before the open list window begins, so a disabled combo never opens.
  bool open;
  if (o.enabled) {
    open = ImGui::BeginCombo(imgui_id.c_str(), shown.c_str());
  } else {
    // While disabled, a list the toolkit still opened is closed at once, and the call reports
    // closed.
    ImGui::BeginDisabled();
    open = ImGui::BeginCombo(imgui_id.c_str(), shown.c_str());
    if (open) ImGui::EndCombo();
    open = false;
    ImGui::EndDisabled();
  }
  // The list is as wide as its box: entries that span the "available width" would otherwise take a modal's
  // default width, and so wide a list is placed far to the left of a box near the window's right edge.
  if (open) fix_content_width(std::max(1.0f, w - 2 * st.WindowPadding.x));
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  // No tooltip is shown while the list is open, so it cannot cover the entries.
  if (!open) detail::show_hover(hover);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Combo, std::string(id), preview, o.enabled, std::move(hover));
    item.selected = open;
    // The rectangle comes from the position saved before BeginCombo, because an open list replaces
    // the last item's rectangle.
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
  // An index outside the entries shows an empty preview, and choosing any entry then counts as a
  // change.
  const std::string_view preview = index < entries.size() ? entries[index] : std::string_view();
  bool changed = false;
  if (begin_combo(id, preview, o)) {
    for (size_t i = 0; i < entries.size(); ++i) {
      // Clicking the entry already chosen returns no change.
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
  // A slider is 160 pixels wide unless a width is given; its label sits to the right of the field.
  const float field = o.width > 0 ? o.width : 160.0f;
  detail::note_text(ImGui::GetFont(), text);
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
  // Clamping runs on every call, so a value outside [min, max] is pulled into range even when the
  // field is disabled or untouched.
  value = std::clamp(value, min, max);
  changed = changed && o.enabled;
  std::string hover = effective_hover(o.enabled, o.hover, o.disabled_hover);
  detail::show_hover(hover);
  if (detail::recording()) {
    Item item =
        make_item(ItemKind::Drag, std::string(id), strprintf(format, static_cast<unsigned long long>(value)),
                  o.enabled, std::move(hover));
    // The value is stored as float, which is approximate for large 64-bit values.
    item.value = static_cast<float>(value);
    item.activated = changed;
    record(std::move(item));
  }
  return changed;
}

namespace {
// Set by every text_field call, so last_field_submitted reports only the most recently drawn
// field.
bool g_field_submitted = false;
}  // namespace

bool last_field_submitted() {
  return g_field_submitted;
}

void enable_keyboard_navigation() {
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The navigation highlight turns yellow so the keyboard focus stands out.
  ImGui::GetStyle().Colors[ImGuiCol_NavHighlight] = to_vec4(colors::yellow);
}

bool text_field(std::string& text, const TextFieldOptions& o) {
  // Without rows or height, a multiline field is four lines tall plus padding; with a 17-pixel
  // line and 3-pixel padding that is 4 × 17 + 6 = 74.
  const float lines = o.rows > 0 ? o.rows : 4.0f;
  const float h =
      o.multiline ? (o.height > 0 ? o.height
                                  : ImGui::GetTextLineHeight() * lines + 2 * ImGui::GetStyle().FramePadding.y)
                  : ImGui::GetFrameHeight();
  const float w = o.width > 0 ? o.width : std::max(1.0f, available_width());
  place_item(w, h);
  const std::string imgui_id = "##" + std::string(o.id);
  // This must come before the input item so that keyboard focus lands on this field.
  if (o.focus) ImGui::SetKeyboardFocusHere();
  if (o.mono) ImGui::PushFont(font(FontStyle::Mono, 0));
  detail::note_text(ImGui::GetFont(), text);
  bool changed;
  {
    Disabled disabled(!o.enabled);
    if (o.multiline) {
      changed = ImGui::InputTextMultiline(imgui_id.c_str(), &text, ImVec2(w, h));
      if (text.empty() && !o.hint.empty()) {
        // The toolkit draws hints only on single-line fields.
        const ImVec2 at(ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                        ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y);
        std::string scratch;
        const std::string hint(detail::prepare_text(ImGui::GetFont(), o.hint, scratch));
        // The hint is drawn at the field's inner top-left in the disabled text colour, and only
        // while the text is empty.
        ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), hint.c_str());
      }
    } else {
      ImGui::SetNextItemWidth(w);
      changed = o.hint.empty()
                    ? ImGui::InputText(imgui_id.c_str(), &text)
                    : ImGui::InputTextWithHint(imgui_id.c_str(), std::string(o.hint).c_str(), &text);
      detail::note_text(ImGui::GetFont(), o.hint);
    }
  }
  if (o.mono) ImGui::PopFont();
  // A single-line field lets go of the keyboard on Enter; that is the user's "done, take it".
  g_field_submitted = !o.multiline && ImGui::IsItemDeactivated() &&
                      (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
  // A disabled text field shows no tooltip, since it has no disabled hover option.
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
  // The fraction ends up in [0, 1], and values above 1 draw a full bar.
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
    // The block enters from the left edge and leaves at the right, clipped to the bar. With w =
    // 300 and t = 0.5 it spans 100 to 200 pixels in; at t = 0 it has zero width and nothing is
    // drawn.
    const float x0 = std::max(p.x, p.x - block + (w + block) * t);
    const float x1 = std::min(p.x + w, p.x - block + (w + block) * t + block);
    if (x1 > x0) dl->AddRectFilled(ImVec2(x0, p.y), ImVec2(x1, p.y + h), to_u32(fill), r);
    // Each animated frame asks for the next one, so the bar keeps moving only while it is still
    // drawn.
    current_context().request_repaint_after(kAnimationFrame);
  } else if (fraction > 0.0f) {
    dl->AddRectFilled(p, ImVec2(p.x + w * fraction, p.y + h), to_u32(fill), r);
  }
  if (!text.empty()) {
    std::string scratch;
    const std::string_view shown = detail::prepare_text(ImGui::GetFont(), text, scratch);
    const ImVec2 ts = text_size(ImGui::GetFont(), shown);
    // The text is centred, but a text wider than the bar starts at its left edge and is clipped on
    // the right.
    const ImVec2 at(p.x + std::max(0.0f, (w - ts.x) * 0.5f), p.y + (h - ts.y) * 0.5f);
    dl->PushClipRect(p, ImVec2(p.x + w, p.y + h), true);
    dl->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), shown.data(), shown.data() + shown.size());
    dl->PopClipRect();
  }
  if (detail::recording()) {
    Item item = make_item(ItemKind::Progress, std::string(text), text, true, {});
    // An animated bar records value 0 and marks itself through `selected`, so tests can tell
    // indeterminate progress apart from zero.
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
  // The arc turns at 6 radians per second, driven by toolkit time.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  const int segments = 24;
  dl->PathClear();
  for (int i = 0; i <= segments; ++i) {
    // The arc spans 4.2 radians from its starting angle, drawn as 24 segments.
    const float a = start + (static_cast<float>(i) / segments) * 4.2f;  // a three-quarter arc
    dl->PathLineTo(ImVec2(centre.x + std::cos(a) * radius, centre.y + std::sin(a) * radius));
  }
  const Color c = color.value_or(colors::light);
  // The stroke is an eighth of the size thick, but never thinner than 1.5 pixels.
  dl->PathStroke(to_u32(c), 0, std::max(1.5f, size / 8.0f));
  current_context().request_repaint_after(kAnimationFrame);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Spinner, "spinner", {}, true, {});
    item.color = c;
    item.size = size;
    record(std::move(item));
  }
}

// ---- header and menus ----

bool collapsing_header(std::string_view text, bool default_open, std::string_view id) {
  // A header always takes the whole available width of its row.
  place_item(std::max(1.0f, available_width()), ImGui::GetFrameHeight());
  std::string rid;
  const std::string imgui_text = detail::imgui_label(text, id, rid);
  detail::note_text(ImGui::GetFont(), text);
  const bool open =
      ImGui::CollapsingHeader(imgui_text.c_str(), default_open ? ImGuiTreeNodeFlags_DefaultOpen : 0);
  if (detail::recording()) {
    Item item = make_item(ItemKind::Header, std::move(rid), text, true, {});
    item.selected = open;
    // IsItemToggledOpen is true only in the frame when the user opened or closed the header.
    item.activated = ImGui::IsItemToggledOpen();
    record(std::move(item));
  }
  return open;
}

bool begin_popup_menu(std::string_view id) {
  // Opens a context menu attached to the item drawn just before it; end_popup_menu must be called
  // only when this returns true.
  return ImGui::BeginPopupContextItem(std::string(id).c_str());
}

void end_popup_menu() {
  ImGui::EndPopup();
}

bool menu_item(std::string_view text, const ItemOptions& o) {
  detail::note_text(ImGui::GetFont(), text);
  std::string id;
  const std::string imgui_text = detail::imgui_label(text, o.id, id);
  // Both the toolkit's enabled flag and the `&& o.enabled` check keep a disabled item from
  // reporting a click.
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
  // Copied into a std::string because a string_view need not end in a null character and the
  // toolkit expects a C string.
  ImGui::SetClipboardText(std::string(text).c_str());
}

}  // namespace tarvo::ui
