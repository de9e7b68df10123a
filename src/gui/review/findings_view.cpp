// Which findings the list shows and in what shape. The rule is cheap for one finding but a result can hold
// 100,000 of them, so the outcome is kept until the result, the filter, the handled set or the grouping
// changes; a frame then costs only the rows in view.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "gui/review/review_parts.hpp"
#include "gui/shell/helpers.hpp"

namespace tarvo::review {

namespace {

// What depends on the result alone. Holding the result itself keeps its address from being reused by a
// later result while this cache still describes it.
struct ResultData {
  std::shared_ptr<const ScanResult> result;
  std::vector<std::pair<uint64_t, uint32_t>> by_id;  // (id, index), sorted by id
  // Lower-cased kept and first-other path texts, made the first time a filter is typed.
  std::vector<std::string> lowered_keep;
  std::vector<std::string> lowered_other;
  bool lowered = false;
  // Per grouping, made the first time it is chosen: each finding's key as an index into `totals`, and each
  // key's count and bytes over the whole result.
  struct KeyTotal {
    std::string key;
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  struct GroupKeys {
    bool made = false;
    std::vector<uint32_t> key_of;
    std::vector<KeyTotal> totals;
  };
  GroupKeys keys[4];
};

struct ViewKey {
  const AppState* state = nullptr;
  std::shared_ptr<const ScanResult> result;  // held, so a later result cannot take its address
  size_t handled = 0;
  std::string filter;
  Grouping grouping = Grouping::None;
  bool operator==(const ViewKey&) const = default;
};

struct Cache {
  ResultData data;
  std::optional<ViewKey> key;
  FindingsView view;
};

// Window-thread only, like everything that draws.
Cache& cache() {
  static Cache c;
  return c;
}

ResultData& result_data(const std::shared_ptr<const ScanResult>& result) {
  ResultData& d = cache().data;
  if (d.result == result) return d;
  d = ResultData{};
  d.result = result;
  d.by_id.reserve(result->findings.size());
  for (size_t i = 0; i < result->findings.size(); ++i)
    d.by_id.emplace_back(result->findings[i].id, static_cast<uint32_t>(i));
  std::stable_sort(d.by_id.begin(), d.by_id.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return d;
}

[[maybe_unused]] std::string lowered_ascii(const std::string& raw) {
  return to_lower_ascii(raw);
}
[[maybe_unused]] std::string lowered_ascii(const std::wstring& raw) {
  return to_lower_ascii(std::string(raw.begin(), raw.end()));  // UTF-16 units below 0x80 are ASCII
}

// Most paths are plain ASCII, whose lower case needs no tables; this keeps the first filter keystroke on a
// large result from stalling the window.
std::string lowered_path_text(const fs::path& path) {
  const fs::path::string_type& raw = path.native();
  if (std::all_of(raw.begin(), raw.end(),
                  [](fs::path::value_type c) { return static_cast<uint32_t>(c) < 0x80; }))
    return lowered_ascii(raw);
  return to_lower_unicode(path_text(path));
}

void make_lowered_paths(ResultData& d) {
  if (d.lowered) return;
  const ScanResult& r = *d.result;
  d.lowered_keep.resize(r.findings.size());
  d.lowered_other.resize(r.findings.size());
  for (size_t i = 0; i < r.findings.size(); ++i) {
    if (const FileRec* f = kept_file(r, r.findings[i])) d.lowered_keep[i] = lowered_path_text(f->path);
    if (const FileRec* f = first_other_file(r, r.findings[i]))
      d.lowered_other[i] = lowered_path_text(f->path);
  }
  d.lowered = true;
}

const ResultData::GroupKeys& group_keys(ResultData& d, Grouping grouping) {
  ResultData::GroupKeys& g = d.keys[static_cast<size_t>(grouping)];
  if (g.made) return g;
  const ScanResult& r = *d.result;
  g.key_of.assign(r.findings.size(), 0);
  std::unordered_map<std::string, uint32_t> index;
  for (size_t i = 0; i < r.findings.size(); ++i) {
    const Finding& f = r.findings[i];
    std::string key = finding_group_key(grouping, r.files, f.keep, f.kind);
    auto [it, fresh] = index.try_emplace(std::move(key), static_cast<uint32_t>(g.totals.size()));
    if (fresh) g.totals.push_back({it->first, 0, 0});
    ResultData::KeyTotal& total = g.totals[it->second];
    ++total.count;
    total.bytes += finding_size(f);
    g.key_of[i] = it->second;
  }
  g.made = true;
  return g;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void build_view(ResultData& d, const AppState& state, Grouping grouping, FindingsView& v) {
  v = FindingsView{};
  const ScanResult& r = *d.result;
  const std::string lowered = to_lower_unicode(state.findings_filter);
  if (!lowered.empty()) make_lowered_paths(d);
  for (size_t i = 0; i < r.findings.size(); ++i) {
    const Finding& f = r.findings[i];
    if (state.handled_findings.contains(f.id)) continue;
    if (!lowered.empty() && !contains(d.lowered_keep[i], lowered) && !contains(d.lowered_other[i], lowered) &&
        !contains(kind_look(f.kind).name, lowered))
      continue;
    v.visible.push_back(static_cast<uint32_t>(i));
  }
  for (const Finding& f : r.findings) {
    if (f.kind != FindingKind::Exact || f.cross_volume || state.handled_findings.contains(f.id)) continue;
    if (f.keep >= r.files.size()) continue;
    if (std::any_of(f.others.begin(), f.others.end(), [&](uint64_t o) { return o >= r.files.size(); }))
      continue;
    ++v.batch_groups;
    v.batch_extra_files += f.others.size();
    v.batch_bytes += f.reclaim_bytes;
  }

  if (grouping == Grouping::None) {
    for (uint32_t i : v.visible) {
      const Finding& f = r.findings[i];
      if (f.kind != FindingKind::Exact) {
        v.decisions.push_back(i);
      } else if (!f.cross_volume) {
        v.same_volume.push_back(i);
        v.same_volume_extra_files += f.others.size();
        v.same_volume_bytes += f.reclaim_bytes;
      } else {
        v.protected_backups.push_back(i);
      }
    }
    return;
  }

  const ResultData::GroupKeys& keys = group_keys(d, grouping);
  // Headings mark runs of one key; the key before the first row counts as empty, so leading rows without a
  // key get no heading.
  std::optional<uint32_t> previous;
  std::unordered_map<uint32_t, uint32_t> heading_of_key;
  for (uint32_t i : v.visible) {
    const uint32_t key = keys.key_of[i];
    const bool same_as_previous = previous ? *previous == key : keys.totals[key].key.empty();
    if (!same_as_previous) {
      const ResultData::KeyTotal& total = keys.totals[key];
      auto [it, fresh] = heading_of_key.try_emplace(key, static_cast<uint32_t>(v.headings.size()));
      if (fresh)
        v.headings.push_back(
            {strprintf("%s   %llu findings, %s", total.key.c_str(),
                       static_cast<unsigned long long>(total.count), format_size(total.bytes).c_str())});
      v.lines.push_back({true, it->second});
    }
    previous = key;
    v.lines.push_back({false, i});
  }
  // Headings before each line, for placing lines without drawing those above them.
  v.headings_before.assign(v.lines.size(), 0);
  uint32_t seen = 0;
  for (size_t k = 0; k < v.lines.size(); ++k) {
    v.headings_before[k] = seen;
    if (v.lines[k].heading) ++seen;
  }
}

}  // namespace

const FindingsView& findings_view(const AppState& state) {
  Cache& c = cache();
  ResultData& d = result_data(state.result);
  ViewKey key{&state, state.result, state.handled_findings.size(), state.findings_filter, grouping_of(state)};
  if (c.key != key) {
    build_view(d, state, key.grouping, c.view);
    c.key = std::move(key);
  }
  return c.view;
}

const Finding* find_finding(const std::shared_ptr<const ScanResult>& result, uint64_t id) {
  const ResultData& d = result_data(result);
  auto it = std::lower_bound(d.by_id.begin(), d.by_id.end(), id,
                             [](const auto& entry, uint64_t want) { return entry.first < want; });
  if (it == d.by_id.end() || it->first != id) return nullptr;
  return &result->findings[it->second];
}

}  // namespace tarvo::review
