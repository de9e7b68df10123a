// Feedback bundles: what the user sends about the program, written locally and copied to the operator inbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/base.hpp"
#include "json/json.hpp"

namespace tarvo {

// One piece of feedback as the window or the anonymous diagnosis hands it over.
struct FeedbackRequest {
  std::string message;
  std::string kind;   // "bug", "idea", "praise" or "question"
  std::string view;   // the name of the window's view
  json::Value state;  // the window's state the sender chose to describe
  uint64_t roots = 0;
  bool include_screenshot = false;
  bool include_diagnostics = false;
  bool deep = false;
  bool dry_run = true;
};

// Where a saved feedback bundle went.
struct FeedbackOutcome {
  fs::path folder;
  fs::path report_path;
  std::optional<fs::path> screenshot_path;
  std::optional<fs::path> inbox_copy;
};

}  // namespace tarvo
