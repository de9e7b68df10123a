// The near-duplicate stage: choosing candidates, scoring proposed pairs and ordering the findings.
#include "near/near.hpp"

#include <algorithm>
#include <bit>

#include "platform/parallel.hpp"

namespace tarvo {

namespace {

// The pieces (chunks or lines) one side of a pair is scored by: its sorted distinct ids and, in file order,
// every piece's id and length.
struct PieceView {
  const std::vector<uint64_t>* set = nullptr;
  const std::vector<uint64_t>* ids = nullptr;
  const std::vector<uint32_t>* lens = nullptr;
  // Instead of ids and lens: the bytes of each id of `set`, all its pieces together.
  const std::vector<uint32_t>* set_bytes = nullptr;
};

constexpr const char* CANCELLED = "scan cancelled — partial results discarded";

// A stored record may hold any character as its volume, so the test works on whole code points: narrowing
// to a byte would turn U+0141 into 'A'.
bool ascii_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

char32_t ascii_lower(char32_t c) {
  return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

bool on_different_volumes(const FileRec& a, const FileRec& b) {
  if (!a.volume || !b.volume || !ascii_letter(*a.volume) || !ascii_letter(*b.volume)) return false;
  return ascii_lower(*a.volume) != ascii_lower(*b.volume);
}

uint64_t intersection_size(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  uint64_t n = 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++n, ++i, ++j;
    }
  }
  return n;
}

// Whether the sorted `set` holds `id`: a search whose steps do not branch on the comparisons, which the
// processor cannot foresee for hashed ids.
bool holds(const std::vector<uint64_t>& set, uint64_t id) {
  const uint64_t* base = set.data();
  size_t n = set.size();
  if (n == 0) return false;
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] <= id ? base + half : base;
    n -= half;
  }
  return *base == id;
}

// Bytes of `from`'s pieces (repeats counted each time) whose ids `against` lacks.
uint64_t bytes_missing_from(const PieceView& from, const std::vector<uint64_t>& against) {
  if (from.set && from.set_bytes) {
    // Both sets are sorted: one merge walk adds the totals of the ids that `against` lacks.
    const std::vector<uint64_t>& ids = *from.set;
    const size_t n = std::min(ids.size(), from.set_bytes->size());
    uint64_t total = 0;
    size_t j = 0;
    for (size_t k = 0; k < n; ++k) {
      while (j < against.size() && against[j] < ids[k]) ++j;
      if (j == against.size() || against[j] != ids[k]) total += (*from.set_bytes)[k];
    }
    return total;
  }
  if (!from.ids || !from.lens) return 0;
  const size_t n = std::min(from.ids->size(), from.lens->size());
  uint64_t total = 0;
  for (size_t k = 0; k < n; ++k)
    if (!holds(against, (*from.ids)[k])) total += (*from.lens)[k];
  return total;
}

PieceView pieces_of(const FileRec& f) {
  return {f.chunk_set ? &*f.chunk_set : nullptr, f.chunks ? &*f.chunks : nullptr,
          f.chunk_lens ? &*f.chunk_lens : nullptr};
}

// Orders floats as IEEE totalOrder does, so the sort has one answer for every value.
int32_t total_order_key(float v) {
  const int32_t bits = std::bit_cast<int32_t>(v);
  return bits < 0 ? bits ^ INT32_MAX : bits;
}

ExactDigests exact_group_digests(const DigestGroups& groups) {
  ExactDigests out;
  for (const auto& [digest, members] : groups)
    if (members.size() >= 2) out.insert(digest);
  return out;
}

// The band keys of each file's sketch. A sketch is made from the file's distinct ids (its `chunk_set`),
// which gives the sketch of all its ids with fewer mixings, and only its band keys, a quarter of its size,
// are kept.
std::vector<BandKeys> band_keys_of(const std::vector<FileRec>& files,
                                   const std::vector<uint64_t>& positions) {
  std::vector<BandKeys> keys(positions.size());
  platform::parallel_for(positions.size(), 16, [&](size_t begin, size_t end) {
    for (size_t k = begin; k != end; ++k)
      keys[k] = sketch_band_keys(minhash_sketch(*files[positions[k]].chunk_set));
  });
  return keys;
}

// Scores pairs 0 .. n-1 with `score(k)` on the pool, a window at a time so that only a window's results are
// held, and appends the findings with ids given in the pairs' order, as one thread would give them.
template <class Score>
void score_in_order(size_t n, Score score, uint64_t& next_id, std::vector<Finding>& out) {
  constexpr size_t WINDOW = 8192;
  std::vector<std::optional<Finding>> scored;
  for (size_t first = 0; first < n; first += WINDOW) {
    const size_t count = std::min(WINDOW, n - first);
    scored.assign(count, std::nullopt);
    platform::parallel_for(count, 64, [&](size_t begin, size_t end) {
      for (size_t k = begin; k != end; ++k) scored[k] = score(first + k);
    });
    for (std::optional<Finding>& finding : scored) {
      if (!finding) continue;
      finding->id = next_id++;
      out.push_back(std::move(*finding));
    }
  }
}

// Scores the proposed pairs of `positions` (indexes into the file list) in order, appending findings.
void score_pairs(const std::vector<FileRec>& files, const std::vector<uint64_t>& positions,
                 std::vector<BandKeys> keys, const PairRules& rules, uint64_t& next_id,
                 std::vector<Finding>& out) {
  const std::vector<CandidatePair> pairs = find_lsh_candidate_pairs(keys);
  keys = {};
  score_in_order(
      pairs.size(),
      [&](size_t k) {
        return score_near_pair(files, positions[pairs[k].first], positions[pairs[k].second], rules);
      },
      next_id, out);
}

}  // namespace

namespace {

std::optional<Finding> score_pieces(const std::vector<FileRec>& files, uint64_t a, uint64_t b,
                                    const PieceView& va, const PieceView& vb, const PairRules& rules) {
  const FileRec& fa = files[a];
  const FileRec& fb = files[b];
  if (rules.skip_equal_digests && fa.hash && fb.hash && *fa.hash == *fb.hash) return std::nullopt;
  if (!va.set || !vb.set) return std::nullopt;
  const auto& sa = *va.set;
  const auto& sb = *vb.set;
  if (sa.size() < rules.min_set_size || sb.size() < rules.min_set_size) return std::nullopt;

  const uint64_t inter = intersection_size(sa, sb);
  const uint64_t uni = sa.size() + sb.size() - inter;
  const float jaccard = uni == 0 ? 1.0f : static_cast<float>(inter) / static_cast<float>(uni);
  const float a_in_b = static_cast<float>(inter) / static_cast<float>(sa.size());
  const float b_in_a = static_cast<float>(inter) / static_cast<float>(sb.size());

  Finding f;
  f.similarity = jaccard;
  uint64_t keep = a, other = b;
  const PieceView* vkeep = &va;
  const PieceView* vother = &vb;
  if (a_in_b >= NEAR_CONTAINMENT && fa.size < fb.size) {
    f.kind = FindingKind::Contains;
    keep = b, other = a;
    std::swap(vkeep, vother);
  } else if (b_in_a >= NEAR_CONTAINMENT && fb.size < fa.size) {
    f.kind = FindingKind::Extends;
  } else if (jaccard >= rules.similarity_threshold) {
    const bool nested = inter == sa.size() || inter == sb.size();
    f.kind = nested ? FindingKind::Similar : FindingKind::Diverged;
  } else {
    return std::nullopt;
  }
  f.keep = keep;
  f.others = {other};
  f.keep_only_bytes = bytes_missing_from(*vkeep, *vother->set);
  f.gain_bytes = bytes_missing_from(*vother, *vkeep->set);
  f.cross_volume = on_different_volumes(files[keep], files[other]);
  return f;
}

// A sketch for proposing line pairs, made in one hash per id: each id falls into one of the 128 positions
// by its hash and the position keeps the smallest hash, so two sets agree in a position about as often as
// their Jaccard similarity, as with a full MinHash sketch at 1/128 of its cost. An empty position takes the
// value of the next filled one (a rotation that stays the same for similar sets) mixed with the distance,
// so that it does not repeat the value it borrows. A repeated id changes nothing, so the ids of a text's
// lines as they come give the sketch of its set. These sketches never leave this pass.
Sketch one_pass_sketch(std::span<const uint64_t> set) {
  constexpr uint64_t kEmpty = UINT64_MAX;
  Sketch sketch;
  sketch.fill(kEmpty);
  for (uint64_t id : set) {
    const uint64_t h = splitmix64(id ^ 0x6c696e6573736b31ull) >> 1;  // never kEmpty
    const size_t bin = static_cast<size_t>(h % MINHASH_SIZE);
    sketch[bin] = std::min(sketch[bin], h);
  }
  if (set.empty()) return sketch;
  // Walking backwards twice round the ring finds, for every position, the next filled one in one pass.
  Sketch filled = sketch;
  size_t next = 0;  // position of the nearest filled entry after the one looked at, unrolled over two rounds
  for (size_t r = 2 * MINHASH_SIZE; r-- > 0;) {
    const size_t i = r % MINHASH_SIZE;
    if (r < MINHASH_SIZE && sketch[i] == kEmpty) {
      const size_t step = next - r;
      filled[i] = splitmix64(sketch[next % MINHASH_SIZE] + step);
    }
    if (sketch[i] != kEmpty) next = r;
  }
  return filled;
}

// A chunked file that is text: the band keys of its lines' sketch, made while it was read for its chunks,
// and its line set, read again only when the file is in a pair of the comparison by lines (most are in
// none, and holding every such set from the chunking stage on would cost more memory than any other part
// of the search). Never written into the file records, whose chunk fields stay the chunk route's own.
struct LineSide {
  uint64_t index = 0;
  LineSet lines;
  BandKeys keys{};
};

BandKeys line_band_keys(std::span<const uint64_t> line_ids) {
  return sketch_band_keys(one_pass_sketch(line_ids));
}

// Every band key of the chunked texts, band by band and sorted: a small text that has none of them in any
// band shares no bucket with a chunked text, so it can be in no pair of the comparison by lines below and
// its fast line set need not be kept.
class LargerTextKeys {
 public:
  explicit LargerTextKeys(const std::vector<LineSide>& larger) {
    for (size_t b = 0; b < LSH_BANDS; ++b) {
      by_band_[b].reserve(larger.size());
      for (const LineSide& l : larger) by_band_[b].push_back(l.keys[b]);
      std::sort(by_band_[b].begin(), by_band_[b].end());
    }
  }
  bool shares_a_bucket(const BandKeys& keys) const {
    for (size_t b = 0; b < LSH_BANDS; ++b)
      if (holds(by_band_[b], keys[b])) return true;
    return false;
  }

 private:
  std::array<std::vector<uint64_t>, LSH_BANDS> by_band_;
};

// Texts from deep_min_size up to the small-text limit, compared by lines: the chunk route needs 8 distinct
// chunks of about 10 KiB each and a chunk holding a changed line no longer matches, so it misses or
// underrates most edited texts in this band. Every pair with at least one such file (the other may be a
// small text) that the chunk route left without a finding is scored by the line rules; pairs of two small
// texts were scored by their own pass already, and a chunk finding stands as made.
//
// The pairs are sought first (plan_texts_by_line), as soon as both kinds of text are read: every small
// text's line set that is in no pair is freed then, and the chunked texts in a pair are read again for
// theirs; the pairs are scored afterwards (score_texts_by_line), in their place after the small texts' own
// pairs.
struct TextMember {
  uint64_t index;
  PieceView view;
  const BandKeys* keys;  // a chunked text's own, made beforehand; none for a small text
  LineSet* owner;        // the set behind `view`, freed when the member is in no pair
  bool larger() const { return keys != nullptr; }
};

struct TextPlan {
  // Both kinds in file-list order, so the earlier file of a pair is side A as everywhere else.
  std::vector<TextMember> members;
  std::vector<CandidatePair> pairs;
};

TextPlan plan_texts_by_line(const std::vector<FileRec>& files, std::vector<LineSide>& larger,
                            const std::vector<uint64_t>& text_list, std::vector<LineSet>& small_sets,
                            ScanProgress& progress) {
  TextPlan plan;
  if (larger.empty()) return plan;
  std::vector<TextMember>& members = plan.members;
  members.reserve(larger.size() + text_list.size());
  for (LineSide& l : larger)
    members.push_back({l.index, {&l.lines.ids, nullptr, nullptr, &l.lines.bytes}, &l.keys, &l.lines});
  // Both kinds by the same fast line ids: the small texts' own (BLAKE3) line ids are not comparable with
  // them. A small text's set was left empty when it shares no bucket with a chunked text (it can be in no
  // pair here, and no bucket that holds a chunked text counts it).
  for (size_t k = 0; k < text_list.size() && k < small_sets.size(); ++k)
    if (!small_sets[k].ids.empty())
      members.push_back({text_list[k],
                         {&small_sets[k].ids, nullptr, nullptr, &small_sets[k].bytes},
                         nullptr,
                         &small_sets[k]});
  std::sort(members.begin(), members.end(),
            [](const TextMember& x, const TextMember& y) { return x.index < y.index; });
  std::vector<BandKeys> keys(members.size());
  std::vector<uint8_t> wanted(members.size());
  platform::parallel_for(members.size(), 16, [&](size_t begin, size_t end) {
    for (size_t k = begin; k != end; ++k) {
      keys[k] = members[k].keys ? *members[k].keys : line_band_keys(*members[k].view.set);
      wanted[k] = members[k].larger() ? 1 : 0;
    }
  });
  // Pairs of two small texts were scored by their own pass: only pairs with a chunked text are sought.
  plan.pairs = find_lsh_pairs_touching(keys, wanted);
  keys = {};
  std::vector<uint8_t> in_a_pair(members.size());
  for (const CandidatePair& p : plan.pairs) in_a_pair[p.first] = in_a_pair[p.second] = 1;
  std::vector<uint64_t> reread;
  std::vector<LineSet*> reread_into;
  for (size_t k = 0; k < members.size(); ++k) {
    if (!in_a_pair[k]) {
      *members[k].owner = LineSet{};
    } else if (members[k].larger()) {
      reread.push_back(members[k].index);
      reread_into.push_back(members[k].owner);
    }
  }
  // A file that cannot be read again, or is no longer text, keeps an empty set: too small for any finding.
  std::vector<std::optional<LineSet>> sets = read_line_sets(files, reread, progress);
  for (size_t k = 0; k < sets.size(); ++k)
    if (sets[k]) *reread_into[k] = std::move(*sets[k]);
  return plan;
}

void score_texts_by_line(const std::vector<FileRec>& files, const TextPlan& plan,
                         std::span<const Finding> chunk_findings, const PairRules& rules, uint64_t& next_id,
                         std::vector<Finding>& out) {
  const std::vector<TextMember>& members = plan.members;
  const std::vector<CandidatePair>& pairs = plan.pairs;

  std::vector<std::pair<uint64_t, uint64_t>> found;  // the files of each chunk finding, lower index first
  for (const Finding& f : chunk_findings)
    for (uint64_t o : f.others) found.emplace_back(std::min(f.keep, o), std::max(f.keep, o));
  std::sort(found.begin(), found.end());
  auto chunk_found = [&](uint64_t a, uint64_t b) {
    return std::binary_search(found.begin(), found.end(), std::pair{a, b});
  };

  score_in_order(
      pairs.size(),
      [&](size_t k) -> std::optional<Finding> {
        const TextMember& a = members[pairs[k].first];
        const TextMember& b = members[pairs[k].second];
        if (!a.larger() && !b.larger()) return std::nullopt;
        if (a.larger() && b.larger() && chunk_found(a.index, b.index)) return std::nullopt;
        return score_pieces(files, a.index, b.index, a.view, b.view, rules);
      },
      next_id, out);
}

}  // namespace

std::optional<Finding> score_near_pair(const std::vector<FileRec>& files, uint64_t a, uint64_t b,
                                       const PairRules& rules) {
  return score_pieces(files, a, b, pieces_of(files[a]), pieces_of(files[b]), rules);
}

Status find_near_duplicates(std::vector<FileRec>& files, std::vector<Finding>& findings, Stats& stats,
                            uint64_t& next_id, const DigestGroups& digest_groups, const ScanOptions& options,
                            ScanProgress& progress, std::vector<std::string>& warnings) {
  progress.set_phase(ScanPhase::Chunking);
  const ExactDigests exact = exact_group_digests(digest_groups);
  auto in_exact_group = [&](const FileRec& f) { return f.hash && exact.contains(*f.hash); };

  std::vector<uint64_t> candidates;
  for (uint64_t i = 0; i < files.size(); ++i) {
    const FileRec& f = files[i];
    if (f.size >= options.deep_min_size && f.size <= options.deep_max_size && !in_exact_group(f))
      candidates.push_back(i);
  }
  if (candidates.size() > options.max_deep_files) {
    warnings.push_back(
        strprintf("deep pass limited to %llu files; %llu skipped (raise --max-deep-files)",
                  static_cast<unsigned long long>(options.max_deep_files),
                  static_cast<unsigned long long>(candidates.size() - options.max_deep_files)));
    candidates.resize(options.max_deep_files);
  }

  set_job_phase(progress, strprintf("chunking %zu files for near-duplicate search", candidates.size()));
  progress.done.store(0, std::memory_order_relaxed);
  progress.total.store(candidates.size(), std::memory_order_relaxed);
  // Chunked files up to the small-text limit that are text are split into lines on the same read (below).
  const LineKeysFn line_keys = [](std::span<const uint64_t> line_ids) { return line_band_keys(line_ids); };
  ChunkedCandidates read = chunk_candidates_with_lines(files, candidates, progress, SMALL_TEXT_MAX_SIZE,
                                                       near_read_budget(), &line_keys);
  if (progress.cancelled()) return fail(CANCELLED);
  std::vector<std::optional<ChunkList>>& chunked = read.chunks;
  std::vector<LineSide> larger_texts;
  for (size_t k = 0; k < candidates.size(); ++k)
    if (chunked[k] && read.line_keys[k]) larger_texts.push_back({candidates[k], {}, *read.line_keys[k]});
  read.line_keys = {};

  std::vector<uint64_t> chunked_list;
  // Each record is written by one worker alone.
  platform::parallel_for(candidates.size(), 16, [&](size_t begin, size_t end) {
    for (size_t k = begin; k != end; ++k) {
      if (!chunked[k]) continue;
      FileRec& f = files[candidates[k]];
      f.chunk_set = sorted_chunk_set(chunked[k]->ids);
      f.chunks = std::move(chunked[k]->ids);
      f.chunk_lens = std::move(chunked[k]->lens);
    }
  });
  for (size_t k = 0; k < candidates.size(); ++k)
    if (chunked[k]) chunked_list.push_back(candidates[k]);
  chunked.clear();
  stats.chunked_files = chunked_list.size();

  std::vector<Finding> made;
  set_job_phase(progress, strprintf("sketching %zu chunk sets", chunked_list.size()));
  std::vector<BandKeys> chunk_keys = band_keys_of(files, chunked_list);
  set_job_phase_str(progress, "comparing candidates");
  const PairRules chunk_rules{NEAR_MIN_CHUNK_IDS, true, options.similarity_threshold};
  score_pairs(files, chunked_list, std::move(chunk_keys), chunk_rules, next_id, made);
  if (progress.cancelled()) return fail(CANCELLED);
  const size_t chunk_made = made.size();

  std::vector<uint64_t> text_candidates;
  for (auto i = next_small_text_candidate(files, 0, options, SMALL_TEXT_MAX_SIZE, exact);
       i && text_candidates.size() < options.max_deep_files;
       i = next_small_text_candidate(files, *i + 1, options, SMALL_TEXT_MAX_SIZE, exact))
    text_candidates.push_back(*i);
  // Each small text's line set by the fast line hash too, for comparing it with chunked texts below.
  std::vector<LineSet> small_sets;
  const LargerTextKeys larger_keys(larger_texts);
  const FastSetFilter keep_fast = [&](std::span<const uint64_t> line_ids) {
    return larger_keys.shares_a_bucket(line_band_keys(line_ids));
  };
  auto texts = read_small_text_lines(files, text_candidates, progress, &small_sets, near_read_budget(),
                                     larger_texts.empty() ? nullptr : &keep_fast);
  if (larger_texts.empty()) small_sets.clear();  // no comparison by lines with chunked texts follows
  std::vector<uint64_t> text_list;
  text_list.reserve(texts.size());
  for (TextLines& t : texts) {
    FileRec& f = files[t.index];
    f.chunk_set = std::move(t.line_set);
    f.chunks = std::move(t.line_ids);
    f.chunk_lens = std::move(t.line_lens);
    text_list.push_back(t.index);
  }
  texts = {};
  const TextPlan text_plan = plan_texts_by_line(files, larger_texts, text_list, small_sets, progress);
  if (progress.cancelled()) return fail(CANCELLED);

  const PairRules line_rules{NEAR_MIN_LINE_IDS, false, options.similarity_threshold};
  if (!text_list.empty()) {
    set_job_phase(progress, strprintf("comparing %zu small text file(s) by line", text_list.size()));
    score_pairs(files, text_list, band_keys_of(files, text_list), line_rules, next_id, made);
  }

  // The chunk findings are copied: the line pass appends to `made`.
  const std::vector<Finding> chunk_findings(made.begin(), made.begin() + static_cast<ptrdiff_t>(chunk_made));
  score_texts_by_line(files, text_plan, chunk_findings, line_rules, next_id, made);
  if (progress.cancelled()) return fail(CANCELLED);

  std::stable_sort(made.begin(), made.end(), [](const Finding& x, const Finding& y) {
    if (x.gain_bytes != y.gain_bytes) return x.gain_bytes > y.gain_bytes;
    return total_order_key(x.similarity) > total_order_key(y.similarity);
  });
  if (made.size() > options.max_findings) made.resize(options.max_findings);

  stats.near_pairs = made.size();
  stats.mergeable_pairs = static_cast<uint64_t>(
      std::count_if(made.begin(), made.end(), [](const Finding& f) { return f.kind != FindingKind::Exact; }));
  stats.gain_bytes = 0;
  for (const Finding& f : made) stats.gain_bytes += f.gain_bytes;
  findings.insert(findings.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  return {};
}

}  // namespace tarvo
