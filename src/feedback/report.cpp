/*
 * Builds the JSON feedback report and writes it into a bundle folder. A caller passes the app
 * state through fit_feedback_state first. It drops a state holding a string that is not valid
 * UTF-8, or swaps an oversized one for a truncated preview, and returns a note saying so.
 * build_feedback_report places that fitted state and the notes beside the app, consent and
 * environment facts. write_feedback_report checks the tree again and writes it pretty-printed to
 * report.json.
 */
#include <utility>

#include "feedback/feedback.hpp"
#include "platform/platform.hpp"

namespace tarvo {

namespace {

// A byte from 0x80 to 0xBF is a UTF-8 continuation byte, never the first byte of a character.
bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// Moves `p` down until it no longer points into the middle of a UTF-8 character.
size_t char_boundary(const std::string& text, size_t p) {
  while (p > 0 && p < text.size() && is_continuation(static_cast<unsigned char>(text[p]))) --p;
  // A p of 0, or at or past the end, comes back unchanged. Example: over the bytes a, 0xC3, 0xA9 a
  // p of 2 falls back to 1, so a prefix of p bytes ends after whole characters.
  return p;
}

// Every string of the tree is valid UTF-8: only then can the writer put it out as JSON.
bool serializable(const json::Value& v) {
  // Object keys are checked as well, since the writer puts them out as strings too; any value that
  // is not a string, array or object passes.
  if (const std::string* s = v.as_string()) return is_valid_utf8(*s);
  if (const json::Array* a = v.as_array()) {
    for (const json::Value& e : *a)
      if (!serializable(e)) return false;
  }
  if (const json::Members* m = v.as_object()) {
    for (const auto& [k, e] : *m)
      if (!is_valid_utf8(k) || !serializable(e)) return false;
  }
  return true;
}

// The replacement state holds the first p bytes of the compact serialization as a string, plus the
// limit and the full size, so a reader sees how much was cut; keys in byte order like the report.
json::Value truncated_state(const std::string& compact, size_t p) {
  json::Members m;
  m.emplace_back("limit_bytes", json::Value::u64(FEEDBACK_STATE_LIMIT_BYTES));
  m.emplace_back("preview", json::Value::string(compact.substr(0, p)));
  m.emplace_back("serialized_bytes", json::Value::u64(compact.size()));
  m.emplace_back("truncated", json::Value::boolean(true));
  return json::Value::object(std::move(m));
}

}  // namespace

std::string_view feedback_kind_name(uint64_t index) {
  // An index past the end maps to the last name, so the table must not be empty.
  return FEEDBACK_KIND_NAMES[index < FEEDBACK_KIND_NAMES.size() ? index : FEEDBACK_KIND_NAMES.size() - 1];
}

FittedState fit_feedback_state(const json::Value& state) {
  if (!serializable(state))
    return {json::Value::null(), "state could not be serialized (a text is not valid UTF-8); it was omitted"};
  // Size is judged on the compact serialization; a state of n bytes up to the limit is kept whole
  // with no note.
  const std::string compact = json::to_compact(state);
  const size_t n = compact.size();
  if (n <= FEEDBACK_STATE_LIMIT_BYTES) return {state, std::nullopt};
  size_t p = char_boundary(compact, FEEDBACK_STATE_PREVIEW_BYTES);
  json::Value fitted = truncated_state(compact, p);
  // Quotes and backslashes grow when escaped, so a preview of many of them can still be too long.
  while (p > 0 && json::to_compact(fitted).size() > FEEDBACK_STATE_LIMIT_BYTES) {
    // Each round halves the preview and steps back to a character start; at p 0 the preview is
    // empty and the loop ends. Example: 1,000 quote characters escape to 2,000 bytes, so p goes to
    // 500, then 250, until it fits.
    p = char_boundary(compact, p / 2);
    fitted = truncated_state(compact, p);
  }
  // The note reports n, the size before truncation.
  return {std::move(fitted),
          strprintf("state was %zu bytes serialized; it was truncated to fit the %llu-byte report limit", n,
                    static_cast<unsigned long long>(FEEDBACK_STATE_LIMIT_BYTES))};
}

json::Value build_feedback_report(const FeedbackRequest& request, const json::Value& fitted_state,
                                  uint64_t created_at, const std::vector<std::string>& notes) {
  json::Members app = {{"build", json::Value::string(FEEDBACK_BUILD)},
                       {"id", json::Value::string("tarvo")},
                       {"name", json::Value::string("Tarvo")},
                       {"version", json::Value::string("0.1.0")}};
  json::Members consent = {{"diagnostics", json::Value::boolean(request.include_diagnostics)},
                           {"screenshot", json::Value::boolean(request.include_screenshot)}};
  json::Members environment = {{"deep", json::Value::boolean(request.deep)},
                               {"dry_run", json::Value::boolean(request.dry_run)},
                               {"os", json::Value::string(platform::os_name())},
                               {"roots", json::Value::u64(request.roots)},
                               {"view", json::Value::string(request.view)}};
  json::Array note_values;
  for (const std::string& note : notes) note_values.push_back(json::Value::string(note));
  // Members listed in byte order of their keys, which is the order the file shows them in.
  json::Members report = {{"app", json::Value::object(std::move(app))},
                          {"consent", json::Value::object(std::move(consent))},
                          {"created_at", json::Value::u64(created_at)},
                          {"environment", json::Value::object(std::move(environment))},
                          {"kind", json::Value::string(request.kind)},
                          {"message", json::Value::string(request.message)},
                          {"notes", json::Value::array(std::move(note_values))},
                          {"schema", json::Value::string("tarvo.feedback/1")},
                          {"state", fitted_state}};
  return json::Value::object(std::move(report));
}

Status write_feedback_report(const fs::path& bundle, const json::Value& report) {
  const fs::path path = bundle / "report.json";
  // Checked again here because any tree can be passed in, not only one built from a fitted state.
  if (!serializable(report)) {
    return fail(Error("a text is not valid UTF-8").with_context("serializing the feedback report"));
  }
  std::string text = json::to_pretty(report);
  text.push_back('\n');
  auto file = platform::WholeFileWrite::begin(path, /*owner_only=*/true);
  // A failed begin becomes the write status, so commit runs only after both begin and write
  // succeed, and every failure takes the same error path with the file's path as context.
  platform::SysStatus written = file ? file->write(text) : platform::SysStatus(std::unexpected(file.error()));
  if (written) written = file->commit(/*flush=*/false);
  if (!written) {
    return fail(written.error().to_error().with_context(strprintf(
        "could not write the feedback report %s. Fix: make the feedback folder writable, then send again.",
        path_text(path).c_str())));
  }
  return {};
}

}  // namespace tarvo
