/*
 * Drawing helpers that give captions, detail rows, section headings, status chips and chunk maps
 * one look. Each lays out ui labels and rectangles top to bottom, and most end with a small
 * vertical space that sets the next item apart. draw_chunk_strip colours each chunk by a binary
 * search, so its `other_chunk_set` must be sorted ascending.
 */
#include <algorithm>

#include "gui/shell/helpers.hpp"

namespace tarvo {

void draw_caption(std::string_view caption, std::string_view value) {
  ui::label(caption, {.size = 10.0f, .color = ui::colors::grey});
  ui::label(value, {.size = 11.0f, .color = ui::colors::light, .hover = value});
  ui::space(4);
}

void draw_detail_row(std::string_view title, std::string_view body, ui::Color color) {
  ui::label("DETAIL", {.size = 11.0f, .color = ui::colors::grey});
  ui::space(4);
  ui::label(title, {.size = 14.0f, .color = color});
  ui::label(body, {.size = 11.0f, .color = ui::colors::grey});
  ui::space(6);
}

void draw_section_heading(std::string_view heading, uint64_t count) {
  ui::begin_row();
  ui::label(heading, {.size = 10.5f, .color = ui::colors::grey, .strong = true, .wrap = false});
  // `.wrap = false` keeps the heading and its count on the single row opened above.
  ui::label(std::to_string(count), {.size = 10.5f, .color = ui::colors::grey, .wrap = false});
  ui::end_row();
  // A one-point-high rectangle across the row's width serves as the rule line under the heading.
  ui::paint_rect(ui::allocate(0, 1), ui::colors::rule, 0);
  ui::space(2);
}

void draw_status_chip(uint64_t count, std::string_view label, ui::Color color) {
  // The count is formatted with digit grouping before the label is appended.
  std::string text = format_grouped(count);
  text += ' ';
  text += label;
  ui::label(text, {.color = count == 0 ? ui::colors::grey : color, .wrap = false});
  ui::label("\xC2\xB7", {.color = ui::colors::grey, .wrap = false});
}

void draw_chunk_strip(const OptionalList<uint64_t>& chunks, const std::vector<uint64_t>& other_chunk_set) {
  // An absent list draws nothing at all, not even the background. An empty list draws the
  // background only.
  if (!chunks) return;
  ui::Rect strip = ui::allocate(0, 16);
  ui::paint_rect(strip, ui::colors::dark_fill, 1);
  const size_t n = chunks->size();
  if (n == 0) return;
  // Every chunk gets the same width whatever its length, but never less than 0.8 points, so a file of
  // thousands of chunks still shows each one (they overlap instead of vanishing).
  const float w = strip.width() / static_cast<float>(n);
  for (size_t k = 0; k < n; ++k) {
    const float x = strip.x0 + static_cast<float>(k) * w;
    // The result is only correct for a sorted set; an unsorted one can colour shared chunks
    // orange.
    const bool shared = std::binary_search(other_chunk_set.begin(), other_chunk_set.end(), (*chunks)[k]);
    ui::paint_rect({x, strip.y0, x + std::max(w, 0.8f), strip.y1},
                   shared ? ui::colors::green : ui::colors::orange, 0);
  }
}

}  // namespace tarvo
