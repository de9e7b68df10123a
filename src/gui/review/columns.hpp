// Layout pieces the review screens need beyond the ui facade: side-by-side columns of a fixed size, and a
// vertical rule that parts the groups of a horizontal row.
#pragma once

#include <string_view>

namespace tarvo {

// A child area `width` × `height` points at the cursor; columns drawn one after another with `same_line`
// between them sit side by side, top-aligned. With `scroll` off it never shows a scroll bar.
void begin_column(std::string_view id, float width, float height, bool scroll = true);
void end_column();

// A column `width` wide holding a vertical separator line over its whole height.
void separator_column(std::string_view id, float width, float height);

// A vertical line one control high, for parting the groups of a horizontal row.
void row_rule();

}  // namespace tarvo
