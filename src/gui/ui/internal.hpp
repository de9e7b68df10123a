// Shared state of the facade's source files; not for screens.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/ui/ui.hpp"

namespace tarvo::ui::detail {

ImU32 to_u32(Color c);
ImVec4 to_vec4(Color c);
// The colour of a toolkit style entry, its alpha kept.
Color to_color(const ImVec4& v);

// The bytes and the name of the embedded face of `style` (DejaVu Sans, Sans Bold or Sans Mono).
std::pair<const unsigned char*, size_t> embedded_font(FontStyle style);
const char* embedded_font_name(FontStyle style);
// The style of `font` when it is one of the fonts add_fonts or a late bake put into `atlas`.
std::optional<FontStyle> font_style_of(const ImFontAtlas& atlas, const ImFont* font);
// True when font() was asked for a font of `atlas` that the next bake_requested_fonts adds.
bool fonts_wanted(const ImFontAtlas& atlas);

// Text about to be measured or drawn in `font`: a character past U+FFFF (which the toolkit would read as
// U+FFFD) replaced by the no-font mark in `scratch`, and every character the font lacks noted for
// bake_noted_characters and drawn as the mark until it is baked. Returns the text to hand to the toolkit.
std::string_view prepare_text(ImFont* font, std::string_view text, std::string& scratch);
// `text` with each character past U+FFFF replaced by the no-font mark (in `scratch` when there is one).
std::string_view drawable_text(std::string_view text, std::string& scratch);
// Notes the characters of `text` that `font` lacks, as prepare_text does, for text the toolkit draws as it is
// (a text field's content).
void note_text(ImFont* font, std::string_view text);
// Forgets the characters noted and baked for `atlas`, whose fonts are about to be made anew.
void forget_noted_characters(const ImFontAtlas* atlas);
// Told by build_atlas that `atlas` was built whole: its texture's rows all hold glyphs.
void atlas_built(const ImFontAtlas* atlas);

// Set by the runner or harness around each frame.
void begin_frame_state(const Context* ctx);
// Puts tooltips and popups back above the modals, then forgets the frame's layout stacks. Call before Render.
void end_frame_state();

// Forgets every measured size and open stack, and the frame state of forget_frame_state; called when a new
// ImGui context starts.
void forget_layout();
// Forgets what the previous frames showed (their hover text, the repaints asked for in a row for changes).
void forget_frame_state();
// Counts the calls of forget_layout: state kept per context (where each button stood) starts afresh when it
// changes, also for a new context that the allocator put at the address of an old one.
unsigned layout_generation();

// A measured size changed, or a hover text came, went or changed: what is on screen was drawn from stale
// sizes or an item that is no longer under the pointer, so the frame ends by asking for one more.
void note_layout_change();
// The hover text shown this frame; a change from the frame before counts as a layout change.
void note_hover_shown(std::string_view hover);

// Forgets rows, frames and scroll areas left open by an unbalanced frame.
void reset_layout_stacks();

// Appends `item` to the installed recorder (if any), with the last ImGui item's rectangle.
void record(Item item);
bool recording();

// The right edge (screen x) of the area the next item may use: the window's content region, narrowed by an
// open frame's margin; in a window that sizes itself to its content (a modal) the content width is fixed
// instead, since a width taken from the content would let wrapped text collapse it.
float region_right();

// Layout hook every facade widget calls before emitting an item of the given size: places it inside the
// current row (if any).
void place_item(float width, float height);
// The width of a whole line of the wrapping row that lays out the next item, or none outside such a row.
std::optional<float> row_line_width();
// The effective hover text for an item, shown when the mouse is over the last item.
void show_hover(std::string_view hover);
// "text##id" when an id is given, else the text itself; the recorded id is returned in `recorded_id`. A text
// with characters the toolkit cannot hold (drawable_text) is shown as drawable_text gives it, under the ID
// the text itself would have.
std::string imgui_label(std::string_view text, std::string_view id, std::string& recorded_id);

}  // namespace tarvo::ui::detail
