// The drawing layer every screen uses: colours and theme, baked fonts, the frame contract between the window
// runner and the application, and a thin facade over Dear ImGui. Screens call only `ui::` functions, so tests
// can record every item of a frame (see harness.hpp) and the toolkit's gaps (per-size fonts, framed and
// wrapping rows, spinners, hover texts on disabled items, stacked modals with their own backdrop) are filled
// once, here. Everything in this header runs on the window thread, except `Context`'s repaint requests.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.hpp"

struct ImFontAtlas;
struct ImFont;

namespace tarvo::ui {

// ---- colours ----

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

// The window's palette (opaque RGB). Screens name these instead of writing triples.
namespace colors {
inline constexpr Color grey{138, 143, 152};      // secondary text, captions, notes, separators
inline constexpr Color light{226, 228, 232};     // values; also the theme's text colour
inline constexpr Color blue{94, 156, 255};       // headings, phase labels, primary/idle action fill
inline constexpr Color green{58, 150, 104};      // success, exact copies, shared chunks
inline constexpr Color orange{196, 132, 52};     // cautions, unique chunks (amber)
inline constexpr Color red{214, 92, 92};         // removals, failures, conflicts
inline constexpr Color yellow{245, 200, 105};    // banner warnings
inline constexpr Color dark_fill{25, 27, 31};    // progress strips, bar tracks, busy buttons, chunk-map base
inline constexpr Color rule{48, 52, 60};         // rule lines, modal borders
inline constexpr Color panel_fill{18, 19, 22};   // theme: panels (the main window)
inline constexpr Color window_fill{25, 27, 31};  // theme: floating windows
inline constexpr Color guide_fill{30, 58, 104};  // "What now?" button
inline constexpr Color feedback_fill{30, 38, 48};
inline constexpr Color white{255, 255, 255};
inline constexpr Color black{0, 0, 0};
}  // namespace colors

// Same colour with alpha `a` (0-255).
constexpr Color with_alpha(Color c, uint8_t a) {
  return Color{c.r, c.g, c.b, a};
}

// Text must stand out from its background by at least this contrast ratio (the usual reading threshold for
// body text).
inline constexpr double kReadableContrast = 4.5;
// The contrast ratio of two opaque colours from their relative luminances, (L1 + 0.05) / (L2 + 0.05) with L1
// the lighter: 1 for equal colours, 21 for black on white.
double contrast_ratio(Color a, Color b);
// `text` itself when it reaches `min_ratio` on `fill`; otherwise `text` mixed with white just far enough to
// reach it (with black when white cannot), so a coloured text keeps its hue where it can.
Color readable_on(Color text, Color fill, double min_ratio = kReadableContrast);
// The text colour of a button filled with `fill`: the theme's light text when it is readable on the fill
// and on its lighter hovered and pressed shades, else a dark text.
Color button_text_on(Color fill);
// The theme's fills of a selectable row (also of combo and menu entries), which keep light text readable.
namespace colors {
inline constexpr Color row_selected{36, 64, 104};
inline constexpr Color row_hovered{44, 78, 124};
inline constexpr Color row_pressed{52, 92, 146};
inline constexpr Color button_hovered{48, 92, 150};
inline constexpr Color button_pressed{52, 98, 160};
}  // namespace colors

// ---- fonts and theme ----

// The body text size in points; a label without a size uses it.
inline constexpr float kBodySize = 13.0f;
// Every size baked into the atlas (points). A request for another size uses the nearest of these.
inline constexpr float kFontSizes[] = {9.0f,  9.5f,  10.0f, 10.5f, 11.0f, 11.5f, 12.0f,
                                       13.0f, 14.0f, 16.0f, 17.0f, 18.0f, 20.0f, 22.0f};

enum class FontStyle : uint8_t { Regular, Strong, Mono };

// Adds to `atlas` the fonts the screens draw with from their first frame, each in DejaVu Sans, Sans Bold or
// Sans Mono with Latin, Greek, Cyrillic, punctuation, arrows and U+FFFD. Call before the atlas is built.
void add_fonts(ImFontAtlas& atlas);
// add_fonts and then every style at every size of kFontSizes.
void add_all_fonts(ImFontAtlas& atlas);
// Adds to `atlas` the fonts that font() was asked for since the last call and that it lacked; true when it
// added any, so the atlas must be built and its texture uploaded again. Call between frames only.
bool bake_requested_fonts(ImFontAtlas& atlas);
// Builds the atlas (when fonts were added since its last build) and returns its pixels, one byte of glyph
// coverage per texel, owned by the atlas until its ClearTexData. Each font's lookup tables end after its last
// character that does not draw as the fallback glyph (U+FFFD), which keeps them a few KiB instead of
// 384 KiB per font; what any text draws and measures is the same.
struct AtlasPixels {
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
};
AtlasPixels build_atlas(ImFontAtlas& atlas);
// The mark a character is drawn as when no font, embedded or on the system, has a glyph for it (U+25A1 "□");
// U+FFFD stays the mark of bytes that are not valid UTF-8.
inline constexpr char32_t kNoFontMark = U'\u25A1';
// Rows baked into an atlas's texture by bake_noted_characters: `rows` rows of `width` coverage bytes, to be
// placed from row `first_row` (the rows above it keep what they hold) of a texture now `height` rows tall.
// Empty when nothing was added.
struct AtlasRows {
  int width = 0;
  int height = 0;
  int first_row = 0;
  int rows = 0;
  std::vector<unsigned char> pixels;
  explicit operator bool() const { return rows > 0; }
};
// How a texture grows when new glyphs do not fit in the rows below its last glyph: by the rows they take, or
// by a quarter of its height and at least 256 rows, so that the bakes after it fill rows the texture already
// has (a texture on the GPU, which is copied whole when it grows).
enum class AtlasGrowth { Exact, Reserve };
// Bakes into the fonts of `atlas` the characters that text drawn or measured since the last call held and
// that the fonts lacked (each drawn as kNoFontMark meanwhile), each from the embedded face of its font's
// style, else from the first system font that has it, else from another embedded face; a character none has
// stays drawn as kNoFontMark and is not looked up again. The glyphs go into the rows below the last glyph,
// the texture growing when they do not fit, and then every glyph's texture coordinates are scaled to the
// taller texture; the atlas keeps its pixels only when it held them. Call between frames only, after
// bake_requested_fonts.
AtlasRows bake_noted_characters(ImFontAtlas& atlas, AtlasGrowth growth = AtlasGrowth::Exact);
// True when the last frame asked for a font or a character that the next bakes add.
bool bake_pending(const ImFontAtlas& atlas);
// Where a font of `style` takes `c` from: the embedded face's name or the system font file's path; empty
// when no font has it.
std::string font_source(FontStyle style, char32_t c);
// The baked size a request for `size` points gets: the nearest of kFontSizes (body size for 0).
float baked_size(float size);
// The fonts (style, baked size) asked for since the last call that add_fonts had not baked, in the order
// first asked; empty when every screen drawn since found its fonts baked at start.
std::vector<std::pair<FontStyle, float>> take_fonts_baked_late();
// The font nearest to `size` points in `style`, from the current ImGui context's atlas. One not baked yet is
// baked by the next bake_requested_fonts; until then the nearest baked size of the style stands in.
ImFont* font(FontStyle style, float size);
// Installs the window theme on the current ImGui context: the toolkit's dark theme with text (226, 228, 232),
// panel fill (18, 19, 22) and window fill (25, 27, 31).
void install_theme();
// Lets the keyboard move between and activate every item of the window (Tab and the arrows move, Space and
// Enter activate), with a focus ring bright enough to see on the dark theme.
void enable_keyboard_navigation();

// ---- the frame contract ----

// clang-format off
enum class Key : uint16_t {
  Unknown,
  Escape, Enter, Tab, Backspace, Delete, Space, Up, Down, Left, Right, PageUp, PageDown, Home, End,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Count
};
// clang-format on

struct KeyEvent {
  Key key = Key::Unknown;
  bool pressed = true;  // false for a release
  bool ctrl = false;    // Ctrl was held
  bool shift = false;   // Shift was held
};

// An RGBA image, 8 bits per channel, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The answer to Context::request_screenshot: the window's pixels and the data attached to the request.
struct Screenshot {
  Image image;
  std::any user_data;
};

// What happened since the previous frame.
struct FrameInput {
  std::vector<KeyEvent> keys;
  std::vector<std::filesystem::path> dropped;
  std::vector<Screenshot> screenshots;

  // True when `key` was pressed this frame (with Ctrl held when `ctrl`; any modifiers otherwise).
  bool key_pressed(Key key) const;
  bool ctrl_pressed(Key key) const;
};

// What the runner (or the test harness) offers the application.
class FrameHost {
 public:
  virtual ~FrameHost() = default;
  virtual void request_repaint() = 0;                                       // any thread
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;  // any thread
  virtual void request_screenshot(std::any user_data) = 0;                  // answered in a later frame
  virtual void request_close() = 0;
};

// The GUI context handle: cheap to copy, and usable from any thread to ask for a repaint. Requests made after
// the window has closed are ignored.
class Context {
 public:
  Context() = default;
  explicit Context(std::shared_ptr<FrameHost> host) : host_(std::move(host)) {}
  void request_repaint() const;
  void request_repaint_after(std::chrono::milliseconds delay) const;
  void request_screenshot(std::any user_data) const;
  void request_close() const;

 private:
  std::shared_ptr<FrameHost> host_;
};

// The application object: the runner calls update once per frame on the window thread, between the
// toolkit's new frame and its render.
class App {
 public:
  virtual ~App() = default;
  virtual void update(const Context& ctx, const FrameInput& input) = 0;
  // Called once when the window has closed, before the app is destroyed, with what arrived after the last
  // frame (screenshots taken in it): nothing is drawn any more, but nothing asked for is lost either.
  virtual void closed(const FrameInput& /*leftover*/) {}
};

// Builds the application once, before the first frame (the ImGui context exists by then).
using AppCreator = std::function<std::unique_ptr<App>(const Context& ctx)>;

// The context of the frame being drawn (set by the runner or harness for the length of the frame).
const Context& current_context();

// Encodes `image` as an 8-bit RGBA PNG. Fails on an empty or inconsistent image.
Result<std::vector<uint8_t>> encode_png(const Image& image);
// Writes `image` as PNG to `path` (replaced when present); the error names the path.
Status write_png(const Image& image, const std::filesystem::path& path);

// ---- text styles ----

struct TextStyle {
  float size = 0;              // points; 0 = body size
  std::optional<Color> color;  // none = theme text colour
  bool strong = false;         // bold
  bool mono = false;           // monospace
};

// Pushes the font of `style` for the following ImGui calls; pop with pop_text_style.
void push_text_style(const TextStyle& style);
void pop_text_style();
// Width in points of `text` in `style` (one line).
float text_width(std::string_view text, const TextStyle& style = {});
// Height in points of `text` in `style` as a wrapping label `wrap_width` points wide draws it (every line
// whole, descenders included).
float text_height(std::string_view text, const TextStyle& style, float wrap_width);
// `text` when it fits in `width` points in `style`; otherwise its longest start that fits together with "…",
// cut between two characters (never inside a UTF-8 sequence), followed by "…".
std::string fit_text(std::string_view text, float width, const TextStyle& style = {});

// ---- widgets (each returns true on the frame it is clicked or changed) ----

struct LabelOptions {
  float size = 0;
  std::optional<Color> color;
  bool strong = false;
  bool mono = false;
  bool wrap = true;        // wrap at the right edge of the available area
  std::string_view hover;  // hover text, empty for none
  // Without wrap: a text wider than the available width is cut at a character boundary and ends with "…";
  // the whole text is then the hover text (unless one is given).
  bool ellipsis = false;
};
void label(std::string_view text, const LabelOptions& options = {});

struct ButtonOptions {
  std::string_view id;  // unique id when two buttons share a text; empty = the text
  bool enabled = true;
  std::string_view hover;           // shown while enabled
  std::string_view disabled_hover;  // shown while disabled (the reason)
  std::optional<Color> fill;
  std::optional<Color> text_color;
  bool strong = false;
  float size = 0;      // text size; 0 = body
  bool small = false;  // no vertical frame padding
  float min_width = 0;
  bool default_focus = false;  // takes the keyboard focus when its window appears
};
bool button(std::string_view text, const ButtonOptions& options = {});
// True when the last button drawn holds the keyboard focus (the item Enter and the focus ring point at).
bool last_button_focused();
// A ring of buttons the keyboard focus goes round: every enabled button drawn between the two calls joins it,
// in drawing order. `step` moves the focus that many places (Tab +1, Shift+Tab -1), wrapping at either end.
// While a member holds the focus its ring stays visible, also after a mouse click elsewhere, so the ring
// always shows where Enter goes.
void begin_focus_ring();
void end_focus_ring(int step);
// The width a button with `text` takes (for right-aligned placement).
float button_width(std::string_view text, const ButtonOptions& options = {});

struct ItemOptions {
  std::string_view id;
  bool enabled = true;
  std::string_view hover;
  std::string_view disabled_hover;
  float width = 0;  // 0 = the widget's default (a selectable: its text); < 0 = the available width
};
bool selectable(std::string_view text, bool selected, const ItemOptions& options = {});
bool checkbox(std::string_view text, bool& value, const ItemOptions& options = {});
// A closed combo box showing `preview`; returns true while its list is open: draw the entries with
// selectable() and call end_combo().
bool begin_combo(std::string_view id, std::string_view preview, const ItemOptions& options = {});
void end_combo();
// A combo over `entries` bound to `index`; true when the choice changed.
bool combo(std::string_view id, std::span<const std::string_view> entries, size_t& index,
           const ItemOptions& options = {});
// `format` is printf-style for the value ("%.2f").
bool slider(std::string_view text, float& value, float min, float max, const char* format = "%.2f",
            const ItemOptions& options = {});
// A number field changed by dragging or typing, clamped to [min, max]; `format` e.g. "%llu days old".
bool drag_u64(std::string_view id, uint64_t& value, float speed, uint64_t min, uint64_t max,
              const char* format = "%llu", const ItemOptions& options = {});

struct TextFieldOptions {
  std::string_view id;    // required when the field has no visible label
  std::string_view hint;  // greyed text while empty
  float width = 0;        // 0 = available width
  bool multiline = false;
  float height = 0;    // multiline only; 0 = four lines
  bool focus = false;  // take keyboard focus this frame
  bool enabled = true;
  std::string_view hover;
  bool mono = false;
  float rows = 0;  // multiline only: the height in text rows when `height` is 0 (0 = four)
};
// A multiline field shows its hint too, drawn over the empty field.
bool text_field(std::string& text, const TextFieldOptions& options = {});
// True when the last single-line text field was left with Enter this frame (the user submitted it).
bool last_field_submitted();

struct ProgressOptions {
  float width = 0;       // 0 = available width
  float height = 0;      // 0 = frame height
  bool animate = false;  // indeterminate: a moving block instead of the fill
  std::optional<Color> fill;
};
// A bar filled to `fraction` (clamped to 0..1) with `text` over it.
void progress_bar(float fraction, std::string_view text, const ProgressOptions& options = {});
// A rotating arc `size` points across; keeps the window repainting while shown.
void spinner(float size, std::optional<Color> color = std::nullopt);

bool collapsing_header(std::string_view text, bool default_open = false, std::string_view id = {});

// Popup menu on the secondary click of the last item: true while open; draw menu_item()s, then
// end_popup_menu.
bool begin_popup_menu(std::string_view id);
void end_popup_menu();
bool menu_item(std::string_view text, const ItemOptions& options = {});

// Hover text of the last item, shown also when that item is disabled.
void hover_text(std::string_view text);
// True when the mouse is over the last item (disabled ones too).
bool last_item_hovered();

// ---- layout ----

void separator();
// Empty space of `points` along the current direction (down in a column, right in a row).
void space(float points);
// Puts the next item on the current line; `spacing` < 0 uses the style's spacing.
void same_line(float spacing = -1);
// Width and height left in the current area (the height less what reserve_bottom keeps free).
float available_width();
float available_height();
// Keeps the lowest `points` of the current window free for this frame: available_height() and scroll areas
// that grow to the space left stop above them, so what is drawn there last (a status line) stays in view.
void reserve_bottom(float points);
// Moves the next item so that an item `width` wide ends at the right edge of the available area.
void align_right(float width);

// A horizontal row: items follow one another left to right, centred vertically; with `wrap` an item that does
// not fit starts a new line.
struct RowOptions {
  bool wrap = false;
  float spacing = -1;  // < 0: the style's item spacing
};
void begin_row(const RowOptions& options = {});
void end_row();

// A framed block: content drawn inside an inner margin over a filled, optionally stroked, rounded rectangle.
struct Margin {
  float left = 0, right = 0, top = 0, bottom = 0;
  static constexpr Margin all(float v) { return {v, v, v, v}; }
  static constexpr Margin symmetric(float x, float y) { return {x, x, y, y}; }
};
struct FrameStyle {
  Margin margin;
  std::optional<Color> fill;
  std::optional<Color> stroke;
  float stroke_width = 0;
  float radius = 0;
  bool full_width = true;  // the frame spans the available width; otherwise it hugs its content
};
void begin_frame(const FrameStyle& style);
void end_frame();

// A vertical scroll area; its height follows the content up to `max_height` (infinity = the height left).
void begin_scroll(std::string_view id, float max_height);
void end_scroll();

// A grid; fill it row by row with table_next_row() and table_next_column() before each cell.
struct TableOptions {
  bool striped = false;
  float spacing_x = -1;  // cell spacing; < 0 keeps the style's
  float spacing_y = -1;
  bool borders = false;
};
bool begin_table(std::string_view id, int columns, const TableOptions& options = {});
void table_next_row();
void table_next_column();
void end_table();

// Draws rows [first, last) of a list of `count` rows through `draw_row`, skipping those out of view. Rows
// must have one height; `row_height` <= 0 measures the first row.
void clipped_list(size_t count, const std::function<void(size_t row)>& draw_row, float row_height = 0);

// ---- painting ----

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
};
// Takes `width` × `height` points from the layout (width <= 0: the available width) and returns its
// rectangle; `id` makes it hoverable.
Rect allocate(float width, float height, std::string_view id = {});
// Fills `rect` with `color` and corner radius `radius`.
void paint_rect(const Rect& rect, Color color, float radius = 0);

// ---- windows ----

// The window every screen draws in: covers the whole viewport with the panel fill.
void begin_main_window();
void end_main_window();

// A modal floating window over a backdrop of black at `backdrop_alpha` that covers the main window and
// everything drawn before it. Modals drawn later in a frame lie above earlier ones; each has its own
// backdrop.
struct ModalOptions {
  uint8_t backdrop_alpha = 100;
  std::optional<FrameStyle> frame;  // none = the toolkit's default popup frame
  float width = 0;                  // fixed outer width; 0 = content of fix_content_width, else 480 points
  // Centred when it opens, then the top edge stays where it settled while the content grows or shrinks, so
  // the controls at its top never move under the pointer (moved up only as far as keeps it on screen).
  bool hold_top = false;
};
struct ModalResult {
  bool backdrop_clicked = false;  // the primary button was clicked on this modal's own backdrop
};
ModalResult begin_modal(std::string_view id, const ModalOptions& options = {});
void end_modal();
// Fixes the content width of the current modal (its body's "width 620, minimum and maximum"): the window is
// at least that wide and wrapped text and full-width widgets use that width.
void fix_content_width(float width);

// ---- clipboard ----

void set_clipboard_text(std::string_view text);

// ---- recording (tests) ----

// clang-format off
enum class ItemKind : uint8_t {
  Label, Button, Selectable, Checkbox, Combo, Slider, Drag, TextField, Progress, Spinner, Header, MenuItem,
  Separator, Rect, Modal, ScrollArea, Table, Tooltip
};
// clang-format on
std::string_view item_kind_name(ItemKind kind);

// One item as drawn, with what a test needs to assert without pixels. A hover text that is actually shown
// this frame (the mouse is over its item) is recorded as a Tooltip item of its own.
struct Item {
  ItemKind kind = ItemKind::Label;
  std::string id;              // the ImGui id text (label or explicit id)
  std::string text;            // visible text (label, button text, combo preview, progress text)
  std::optional<Color> color;  // text colour, or fill for Rect
  std::optional<Color> fill;   // button fill
  float size = 0;              // text size in points (0 = body)
  bool strong = false;
  bool mono = false;
  bool enabled = true;
  std::string hover;       // the hover text in effect (enabled or disabled one)
  bool selected = false;   // selectable selected, checkbox value, header open
  bool activated = false;  // clicked or changed this frame
  bool focused = false;    // holds the keyboard focus (buttons)
  float value = 0;         // progress fraction, slider value
  Rect rect;               // screen rectangle
};

// The items of one frame, in drawing order.
using FrameRecord = std::vector<Item>;

// While a recorder is installed, every facade call appends its item to it.
void set_recorder(FrameRecord* record);

}  // namespace tarvo::ui
