/*
 * Builds the anonymous diagnosis: a JSON state holding only counts, flags and fixed names taken
 * from the window's inputs, and a fixed "bug" request carrying it with no screenshot or log. The
 * two free-text fields pass through mask_path_words. That function splits on Unicode whitespace
 * and replaces each path-like word, plus the words after it up to clause-ending punctuation, with
 * one "<path>" mark. Scan and compare results are reduced to totals, with findings counted per
 * lower-cased kind name.
 */
#include <map>

#include "compare/compare.hpp"
#include "feedback/feedback.hpp"
#include "model/model.hpp"

namespace tarvo {

namespace {

// The Unicode White_Space set: tab through carriage return, space, NEL, no-break space, ogham
// space, U+2000–U+200A, the line and paragraph separators, narrow no-break space, medium
// mathematical space and ideographic space.
bool is_space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes to code points and splits on is_space; runs of blanks yield no empty words, and each
// word is re-encoded as UTF-8.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : utf8_to_u32(lossy_utf8(text))) {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      append_utf8(word, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A word that is, or holds part of, a path: any separator, a drive prefix ("C:" alone or before a
// separator), or the mark an earlier masking left.
bool holds_path(std::string_view word) {
  // A separator or an earlier mark anywhere in the word is enough.
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return true;
  if (word.find("<path>") != std::string_view::npos) return true;
  // Leading quotes and brackets are skipped, so "(D:" counts as a drive prefix. "note:" does not,
  // because its second character is not a colon.
  size_t lead = 0;
  while (lead < word.size() &&
         (word[lead] == '"' || word[lead] == '\'' || word[lead] == '(' || word[lead] == '['))
    ++lead;
  std::string_view rest = word.substr(lead);
  return rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':';
}

// The punctuation that ends a clause, and so the run of words a path with blanks may take.
bool ends_clause(std::string_view word) {
  // Words from split_words are never empty, so back() is valid.
  const char last = word.back();
  return last == ';' || last == ':' || last == ',';
}

json::Value scan_object(const ScanResult& scan) {
  std::map<std::string, uint64_t> by_kind;
  // The std::map keeps kinds sorted by name and merges names that become equal after lowercasing.
  for (const Finding& f : scan.findings) by_kind[to_lower_ascii(finding_kind_name(f.kind))] += 1;
  json::Members kinds;
  for (const auto& [name, count] : by_kind) kinds.emplace_back(name, json::Value::u64(count));
  const Stats& s = scan.stats;
  // Keys are listed in byte order, matching the report's ordering rule.
  return json::Value::object({{"cross_volume_groups", json::Value::u64(s.cross_volume_groups)},
                              {"exact_groups", json::Value::u64(s.exact_groups)},
                              {"files", json::Value::u64(s.total_files)},
                              {"findings_by_kind", json::Value::object(std::move(kinds))},
                              {"near_pairs", json::Value::u64(s.near_pairs)},
                              {"same_volume_groups", json::Value::u64(s.same_volume_groups)}});
}

// Left and right duplicate and missing counts are summed, while only_left and only_right give the
// sizes of their lists.
json::Value compare_object(const CompareReport& r) {
  return json::Value::object(
      {{"aligned", json::Value::u64(r.aligned_files)},
       {"changed", json::Value::u64(r.changed_files)},
       {"duplicate_paths", json::Value::u64(r.only_left_duplicates + r.only_right_duplicates)},
       {"left_files", json::Value::u64(r.left_files)},
       {"missing", json::Value::u64(r.only_left_missing + r.only_right_missing)},
       {"only_left", json::Value::u64(r.only_left.size())},
       {"only_right", json::Value::u64(r.only_right.size())},
       {"right_files", json::Value::u64(r.right_files)},
       {"same_volume", json::Value::boolean(r.same_volume)}});
}

// An absent text stays JSON null rather than becoming an empty string.
json::Value masked_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(mask_path_words(*text)) : json::Value::null();
}

// Any value above 3 reads as "Nothing".
const char* pivot_name(uint8_t pivot) {
  switch (pivot) {
    case 1:
      return "Kind";
    case 2:
      return "Folder";
    case 3:
      return "Extension";
    default:
      return "Nothing";
  }
}

}  // namespace

// in_path carries masking onto the following words until one ends a clause, and consecutive masked
// words merge into one mark that keeps the clause punctuation. "failed at C:\My Files\a.txt;
// retry" becomes "failed at <path>; retry": "C:\My" opens the mark, and "Files\a.txt;" ends it and
// adds only ";".
std::string mask_path_words(std::string_view text) {
  std::string out;
  bool in_path = false;
  for (const std::string& word : split_words(text)) {
    const bool masked = in_path || holds_path(word);
    std::string shown = word;
    if (masked) {
      in_path = !ends_clause(word);
      // One mark stands for a whole path, however many words it took.
      if (!out.empty() && out.ends_with("<path>")) {
        if (!in_path) out.push_back(word.back());
        continue;
      }
      shown = in_path ? "<path>" : "<path>" + std::string(1, word.back());
    }
    if (!out.empty()) out.push_back(' ');
    out += shown;
  }
  return out;
}

json::Value build_diagnosis_state(const DiagnosisInputs& in) {
  // Only whether a filter is set is recorded; the filter text never enters the state.
  const bool filter_active = !trim_unicode_space(in.findings_filter).empty();
  return json::Value::object({{"build", json::Value::string(FEEDBACK_BUILD)},
                              {"compare", in.compare ? compare_object(*in.compare) : json::Value::null()},
                              {"deep", json::Value::boolean(in.deep)},
                              {"dry_run", json::Value::boolean(in.dry_run)},
                              {"filter_active", json::Value::boolean(filter_active)},
                              {"last_action", masked_or_null(in.last_action)},
                              {"last_failure", masked_or_null(in.last_failure)},
                              {"pivot", json::Value::string(pivot_name(in.pivot))},
                              {"roots", json::Value::u64(in.roots)},
                              {"scan", in.scan ? scan_object(*in.scan) : json::Value::null()},
                              {"view", json::Value::string(in.view)}});
}

// The message and kind are fixed, and screenshot and log are always off, so the request carries
// nothing but the masked state.
FeedbackRequest build_diagnosis_request(const DiagnosisInputs& in) {
  FeedbackRequest request;
  request.message = DIAGNOSIS_MESSAGE;
  request.kind = "bug";
  request.view = in.view;
  request.state = build_diagnosis_state(in);
  request.roots = in.roots;
  request.include_screenshot = false;
  request.include_diagnostics = false;
  request.deep = in.deep;
  request.dry_run = in.dry_run;
  return request;
}

}  // namespace tarvo
