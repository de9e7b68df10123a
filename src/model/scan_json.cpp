// The JSON form of a scan result: the writer, the field tables the shared record reader works from, and the
// check that makes a result read back safe to index.
#include <array>
#include <string_view>

#include "json/json.hpp"
#include "model/model.hpp"

namespace tarvo {
namespace {

using json::Absent;
using json::Field;
using json::Reader;
using json::Writer;

// read_kind casts the matched index straight to FindingKind, so this order must follow the enum:
// "Similar" reads as value 4.
constexpr std::array<std::string_view, 5> kKindNames = {"Exact", "Contains", "Extends", "Diverged",
                                                        "Similar"};

// ---- writing ----

// A path's exact text, or, for a name without one (bytes that are not UTF-8 on Linux, an unpaired surrogate
// on Windows), its lossy text; the exact native form then goes under the "_bytes" key `exact` gives (as the
// undo journal keeps such names), so the name reads back exactly and older readers still see a text.
template <class Path>
void write_path(Writer& w, const Path& p, std::optional<std::string>& exact) {
  // When the name has exact UTF-8 text, only that text is written and `exact` is left as the
  // caller passed it, which is empty at both call sites.
  if (auto text = path_utf8(p)) {
    w.string(*text);
    return;
  }
  w.string(path_text(p));
  // `exact` is filled only here, so callers write a "_bytes" entry only for names that needed one.
  exact = exact_path_hex(fs::path(p));
}

template <class T>
void write_numbers(Writer& w, const OptionalList<T>& list) {
  // An absent list is written as null rather than as an empty array, so read_u64_list can give
  // back an absent list and not an empty one.
  if (!list) return w.null();
  w.begin_array();
  for (T v : *list) w.u64(v);
  w.end_array();
}

Status write_file_rec(Writer& w, const FileRec& f) {
  w.begin_object();
  w.key("path");
  std::optional<std::string> exact;
  write_path(w, f.path, exact);
  w.key("size");
  w.u64(f.size);
  w.key("mtime");
  w.i64(f.mtime);
  w.key("hash");
  // The digest is stored as an array with one number per byte, read back through
  // read_digest_bytes; no digest is written as null.
  if (f.hash) {
    w.begin_array();
    for (uint8_t b : *f.hash) w.u64(b);
    w.end_array();
  } else {
    w.null();
  }
  w.key("chunks");
  write_numbers(w, f.chunks);
  w.key("chunk_lens");
  write_numbers(w, f.chunk_lens);
  w.key("chunk_set");
  write_numbers(w, f.chunk_set);
  w.key("volume");
  if (f.volume) {
    char32_t c = *f.volume;
    // A value above 0x10FFFF or in the surrogate range 0xD800 to 0xDFFF has no UTF-8 form, so the
    // record fails instead of writing text that cannot be read back. For example, 0x43 is written
    // as "C", while 0xD800 fails.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return fail("volume letter is not a valid character");
    std::string text;
    append_utf8(text, c);
    w.string(text);
  } else {
    w.null();
  }
  // Written last, after every other key; FileRecRead lets the reader join it with "path" whatever
  // order the keys come in.
  if (exact) {
    w.key("path_bytes");
    w.string(*exact);
  }
  w.end_object();
  return {};
}

// Writes every key kFindingFields reads, including "cross_volume", which the reader would default
// when it is absent.
void write_finding(Writer& w, const Finding& f) {
  w.begin_object();
  w.key("id");
  w.u64(f.id);
  w.key("kind");
  w.string(finding_kind_name(f.kind));
  w.key("keep");
  w.u64(f.keep);
  w.key("others");
  w.begin_array();
  for (uint64_t i : f.others) w.u64(i);
  w.end_array();
  w.key("similarity");
  w.f32(f.similarity);
  w.key("reclaim_bytes");
  w.u64(f.reclaim_bytes);
  w.key("keep_only_bytes");
  w.u64(f.keep_only_bytes);
  w.key("gain_bytes");
  w.u64(f.gain_bytes);
  w.key("cross_volume");
  w.boolean(f.cross_volume);
  w.end_object();
}

// The counters with their stored keys, in stored order; the writer and the reader both walk this table.
struct StatsCounter {
  std::string_view name;
  // A pointer to member, so a single entry serves both write_stats (s.*field) and
  // make_stats_fields; a new counter needs one entry here.
  uint64_t Stats::*field;
};
// The 22 must equal the number of entries listed, since make_stats_fields builds one read field
// for each element of this array.
constexpr std::array<StatsCounter, 22> kStatsCounters = {{
    {"total_files", &Stats::total_files},
    {"total_bytes", &Stats::total_bytes},
    {"skipped_files", &Stats::skipped_files},
    {"size_groups", &Stats::size_groups},
    {"size_candidate_files", &Stats::size_candidate_files},
    {"size_candidate_bytes", &Stats::size_candidate_bytes},
    {"partial_candidate_files", &Stats::partial_candidate_files},
    {"exact_groups", &Stats::exact_groups},
    {"same_volume_groups", &Stats::same_volume_groups},
    {"same_volume_bytes", &Stats::same_volume_bytes},
    {"cross_volume_groups", &Stats::cross_volume_groups},
    {"cross_volume_bytes", &Stats::cross_volume_bytes},
    {"exact_dupe_files", &Stats::exact_dupe_files},
    {"exact_wasted_bytes", &Stats::exact_wasted_bytes},
    {"chunked_files", &Stats::chunked_files},
    {"near_pairs", &Stats::near_pairs},
    {"mergeable_pairs", &Stats::mergeable_pairs},
    {"gain_bytes", &Stats::gain_bytes},
    {"bytes_read", &Stats::bytes_read},
    {"cache_hits", &Stats::cache_hits},
    {"elapsed_ms", &Stats::elapsed_ms},
    {"unreadable", &Stats::unreadable},
}};

void write_stats(Writer& w, const Stats& s) {
  w.begin_object();
  for (const auto& c : kStatsCounters) {
    w.key(c.name);
    // Keys are written in table order, which is the stored order.
    w.u64(s.*c.field);
  }
  w.end_object();
}

// ---- reading ----

Status read_index(Reader& r, uint64_t& out) {
  // Ids, kept files and other file indexes all go through this one reader, which passes "usize" to
  // read_u64.
  return json::read_u64(r, out, "usize");
}

template <class T>
Status read_u64_list(Reader& r, OptionalList<T>& list_out) {
  std::optional<std::vector<T>> out;
  const Status read = json::read_nullable(r, out, [](Reader& r, std::vector<T>& list) {
    return json::read_seq(r, list, [](Reader& r, T& v) {
      if constexpr (sizeof(T) == 8) {
        return json::read_u64(r, v);
      } else {
        return json::read_u32(r, v);
      }
    });
  });
  // `list_out` is replaced only on success; a null in the document leaves `out` without a value,
  // so the list reads back as absent.
  if (read) list_out = std::move(out);
  return read;
}

// The same index-to-enum cast as the side and direction readers, with kKindNames.
Status read_kind(Reader& r, FindingKind& out) {
  auto i = json::read_variant(r, kKindNames);
  if (!i) return fail(i.error());
  out = static_cast<FindingKind>(*i);
  return {};
}

// A file record as read: the exact bytes of its path are joined with the path's text once both keys were
// read, whichever came first.
struct FileRecRead {
  FileRec f;
  // Filled only by the "path_bytes" key; read_file_rec checks its `hex` to decide whether the path
  // must be rebuilt.
  json::ExactHex path_exact;
};

// Only path, size and mtime use Absent::Fails; the hash and chunk lists default per
// Absent::DefaultInObject, and volume uses Absent::Default.
constexpr std::array<Field<FileRecRead>, 9> kFileRecFields = {{
    {"path", Absent::Fails, [](Reader& r, FileRecRead& x) { return json::read_path(r, x.f.path); }},
    {"size", Absent::Fails, [](Reader& r, FileRecRead& x) { return json::read_u64(r, x.f.size); }},
    {"mtime", Absent::Fails, [](Reader& r, FileRecRead& x) { return json::read_i64(r, x.f.mtime); }},
    {"hash", Absent::DefaultInObject,
     [](Reader& r, FileRecRead& x) { return json::read_nullable(r, x.f.hash, json::read_digest_bytes); }},
    {"chunks", Absent::DefaultInObject,
     [](Reader& r, FileRecRead& x) { return read_u64_list(r, x.f.chunks); }},
    {"chunk_lens", Absent::DefaultInObject,
     [](Reader& r, FileRecRead& x) { return read_u64_list(r, x.f.chunk_lens); }},
    {"chunk_set", Absent::DefaultInObject,
     [](Reader& r, FileRecRead& x) { return read_u64_list(r, x.f.chunk_set); }},
    {"volume", Absent::Default,
     [](Reader& r, FileRecRead& x) { return json::read_nullable(r, x.f.volume, json::read_char); }},
    {"path_bytes", Absent::ObjectOnly,
     [](Reader& r, FileRecRead& x) { return json::read_exact_hex(r, x.path_exact); }},
}};

// Every key except "cross_volume" must be present.
constexpr std::array<Field<Finding>, 9> kFindingFields = {{
    {"id", Absent::Fails, [](Reader& r, Finding& f) { return read_index(r, f.id); }},
    {"kind", Absent::Fails, [](Reader& r, Finding& f) { return read_kind(r, f.kind); }},
    {"keep", Absent::Fails, [](Reader& r, Finding& f) { return read_index(r, f.keep); }},
    {"others", Absent::Fails, [](Reader& r, Finding& f) { return json::read_seq(r, f.others, read_index); }},
    {"similarity", Absent::Fails, [](Reader& r, Finding& f) { return json::read_f32(r, f.similarity); }},
    {"reclaim_bytes", Absent::Fails,
     [](Reader& r, Finding& f) { return json::read_u64(r, f.reclaim_bytes); }},
    {"keep_only_bytes", Absent::Fails,
     [](Reader& r, Finding& f) { return json::read_u64(r, f.keep_only_bytes); }},
    {"gain_bytes", Absent::Fails, [](Reader& r, Finding& f) { return json::read_u64(r, f.gain_bytes); }},
    {"cross_volume", Absent::Default,
     [](Reader& r, Finding& f) { return json::read_boolean(r, f.cross_volume); }},
}};

template <size_t... I>
constexpr std::array<Field<Stats>, sizeof...(I)> make_stats_fields(std::index_sequence<I...>) {
  return {{{kStatsCounters[I].name, Absent::Fails,
            [](Reader& r, Stats& s) { return json::read_u64(r, s.*kStatsCounters[I].field); }}...}};
}
constexpr auto kStatsFields = make_stats_fields(std::make_index_sequence<kStatsCounters.size()>());

Status read_file_rec(Reader& r, FileRec& f) {
  FileRecRead read;
  if (auto s = json::read_record(r, "FileRec", kFileRecFields, read); !s) return s;
  f = std::move(read.f);
  // Only when "path_bytes" gave hex is the path rebuilt from that hex together with the text read
  // from "path"; otherwise the path read from text stands.
  if (read.path_exact.hex) {
    auto exact = json::exact_path_for(r, "path", path_text(f.path.fs()), read.path_exact);
    if (!exact) return fail(exact.error());
    f.path = *exact;
  }
  return {};
}
Status read_finding(Reader& r, Finding& f) {
  return json::read_record(r, "Finding", kFindingFields, f);
}
Status read_stats(Reader& r, Stats& s) {
  return json::read_record(r, "Stats", kStatsFields, s);
}

// A scan result as read: the roots' exact bytes are joined with their texts once both keys were read.
struct ScanResultRead {
  ScanResult s;
  // One entry per root, each either null or hex text; the entries are set only if "roots_bytes"
  // was present.
  std::optional<std::vector<std::optional<std::string>>> roots_hex;
  // The offset where the "roots_bytes" value began, so errors found after the whole record is read
  // still point at that key.
  size_t roots_hex_at = 0;
};

constexpr std::array<Field<ScanResultRead>, 5> kScanResultFields = {{
    {"roots", Absent::Fails,
     [](Reader& r, ScanResultRead& x) {
       // json::read_path has more than one overload (FileRec's path is another type), so the cast
       // picks the one taking fs::path.
       return json::read_seq(r, x.s.roots, static_cast<Status (*)(Reader&, fs::path&)>(json::read_path));
     }},
    {"files", Absent::Fails,
     [](Reader& r, ScanResultRead& x) { return json::read_seq(r, x.s.files, read_file_rec); }},
    {"findings", Absent::Fails,
     [](Reader& r, ScanResultRead& x) { return json::read_seq(r, x.s.findings, read_finding); }},
    {"stats", Absent::Fails, [](Reader& r, ScanResultRead& x) { return read_stats(r, x.s.stats); }},
    // One entry per root, in order: null for a root stored exactly, else its exact name's bytes.
    {"roots_bytes", Absent::ObjectOnly,
     [](Reader& r, ScanResultRead& x) -> Status {
       // Taken before the value is consumed, so it marks the start of the array.
       x.roots_hex_at = r.value_offset();
       std::vector<std::optional<std::string>> hex;
       auto read = json::read_seq(r, hex, [](Reader& r, std::optional<std::string>& h) {
         return json::read_nullable(r, h, [](Reader& r, std::string& t) { return json::read_text(r, t); });
       });
       if (!read) return read;
       x.roots_hex = std::move(hex);
       return {};
     }},
}};

template <class T>
Result<T> read_with(Reader& r, Status (*read)(Reader&, T&)) {
  // T is default-constructed and returned only when `read` succeeds; otherwise the error is passed
  // on.
  T out{};
  if (auto s = read(r, out); !s) return fail(s.error());
  return out;
}

Status read_scan_result(Reader& r, ScanResult& s) {
  ScanResultRead read;
  if (auto st = json::read_record(r, "ScanResult", kScanResultFields, read); !st) return st;
  // For example, with roots "a" and "b" and roots_bytes [null, hex], only root 1 is rebuilt from
  // its hex. With two roots but one entry, the whole read fails.
  if (read.roots_hex) {
    std::vector<std::optional<std::string>>& hex = *read.roots_hex;
    if (hex.size() != read.s.roots.size())
      return fail(r.error_at(read.roots_hex_at, "`roots_bytes` must match `roots` in length"));
    for (size_t i = 0; i < hex.size(); ++i) {
      if (!hex[i]) continue;
      // A null entry was skipped above; an entry with a value replaces the root built from its
      // text.
      auto exact = exact_path_beside(*hex[i], path_text(read.s.roots[i]));
      if (!exact) return fail(r.error_at(read.roots_hex_at, "field `roots_bytes` " + exact.error()));
      read.s.roots[i] = std::move(*exact);
    }
  }
  // The caller's result is assigned only after every check, so a failed read leaves it unchanged.
  s = std::move(read.s);
  return {};
}

Status read_file_rec_list(Reader& r, std::vector<FileRec>& out) {
  return json::read_seq(r, out, read_file_rec);
}
Status read_finding_list(Reader& r, std::vector<Finding>& out) {
  return json::read_seq(r, out, read_finding);
}

}  // namespace

Status write_scan_result_json(const ScanResult& result, Writer& w) {
  w.begin_object();
  w.key("roots");
  w.begin_array();
  // Slot i holds root i's exact hex, or stays empty when the root had exact text, so the indexes
  // of "roots_bytes" line up with "roots".
  std::vector<std::optional<std::string>> exact_roots(result.roots.size());
  bool any_exact = false;
  for (size_t i = 0; i < result.roots.size(); ++i) {
    write_path(w, result.roots[i], exact_roots[i]);
    any_exact = any_exact || exact_roots[i].has_value();
  }
  w.end_array();
  w.key("files");
  w.begin_array();
  for (const FileRec& f : result.files) {
    // A file record fails only on a bad volume character; the error is returned at once, with the
    // writer left part-way through the object.
    if (auto s = write_file_rec(w, f); !s) return s;
  }
  w.end_array();
  w.key("findings");
  w.begin_array();
  for (const Finding& f : result.findings) write_finding(w, f);
  w.end_array();
  w.key("stats");
  write_stats(w, result.stats);
  // The key is left out when every root had exact text; when it is written, roots that need no
  // bytes get null so the array length equals the number of roots.
  if (any_exact) {
    w.key("roots_bytes");
    w.begin_array();
    for (const auto& hex : exact_roots) {
      if (hex)
        w.string(*hex);
      else
        w.null();
    }
    w.end_array();
  }
  w.end_object();
  return {};
}

// The text and byte readers share one implementation: the reader itself knows which input it was made for.
Result<ScanResult> read_scan_result_from_text(Reader& r) {
  return read_with(r, read_scan_result);
}
Result<ScanResult> read_scan_result_from_bytes(Reader& r) {
  return read_with(r, read_scan_result);
}
Result<std::vector<FileRec>> read_file_recs_from_text(Reader& r) {
  return read_with(r, read_file_rec_list);
}
Result<std::vector<FileRec>> read_file_recs_from_bytes(Reader& r) {
  return read_with(r, read_file_rec_list);
}
Result<std::vector<Finding>> read_findings_from_text(Reader& r) {
  return read_with(r, read_finding_list);
}
Result<std::vector<Finding>> read_findings_from_bytes(Reader& r) {
  return read_with(r, read_finding_list);
}
Result<Stats> read_stats_from_text(Reader& r) {
  return read_with(r, read_stats);
}
Result<Stats> read_stats_from_bytes(Reader& r) {
  return read_with(r, read_stats);
}
Result<FindingKind> read_finding_kind_from_text(Reader& r) {
  return read_with(r, read_kind);
}
Result<FindingKind> read_finding_kind_from_bytes(Reader& r) {
  return read_with(r, read_kind);
}

// Returns the first problem found: each finding's keep and others must be below the file count.
// For example, with 3 files, keep = 3 fails.
Status validate_scan_result(const ScanResult& result) {
  const uint64_t n = result.files.size();
  for (const Finding& f : result.findings) {
    if (f.keep >= n) {
      return fail(strprintf("finding %llu keeps file %llu, but the result holds %llu files",
                            static_cast<unsigned long long>(f.id), static_cast<unsigned long long>(f.keep),
                            static_cast<unsigned long long>(n)));
    }
    for (uint64_t other : f.others) {
      if (other >= n) {
        return fail(strprintf("finding %llu names file %llu, but the result holds %llu files",
                              static_cast<unsigned long long>(f.id), static_cast<unsigned long long>(other),
                              static_cast<unsigned long long>(n)));
      }
    }
  }
  for (const FileRec& f : result.files) {
    // The counts are compared only when both lists are present, so a file with just one of them
    // passes; chunk_set is not checked.
    if (f.chunks && f.chunk_lens && f.chunks->size() != f.chunk_lens->size()) {
      return fail(strprintf("%s has %zu chunks but %zu chunk lengths", path_text(f.path).c_str(),
                            f.chunks->size(), f.chunk_lens->size()));
    }
  }
  return {};
}

}  // namespace tarvo
