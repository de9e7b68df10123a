// The folder compare on two large trees, one a copy of the other with a few edits.
//
//   tarvo_compare_bench gen DIR [--files N] [--seed S]
//       writes DIR/a (N files, 50,000 by default) and DIR/b, a real copy of it (no hard links) in which 1 %
//       of the files are edited (half keep their length), 1 % are removed and 1 % are new.
//   tarvo_compare_bench run [--fresh-cache] [--lists OUT] A B
//       one comparison with the hash cache in TARVO_DATA_DIR (deleted first with --fresh-cache); prints the
//       counters; --lists writes "changed PATH", "only-a PATH" and "only-b PATH" lines, sorted, for checking
//       against `diff -rq`; --dump writes the whole report (every list in its order with every field, the
//       counters other than the elapsed time, the notes) so two builds can be checked for equal results.
#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h builds on its types.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compare/compare.hpp"
#include "hash/hash.hpp"

namespace fs = std::filesystem;
using namespace tarvo;

namespace {

// A deterministic generator: each call advances the 64-bit state s by a fixed step and scrambles
// the result with xor-shifts and multiplies, so a given starting s always yields the same
// sequence.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Returns a value in [0, n), and 0 when n is 0, so a caller never divides by zero.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

// Fills n bytes from a fresh generator seeded with seed, copying whole 8-byte draws in host byte
// order and then taking one draw per leftover byte; for n = 13, bytes 0–7 come from one draw and
// bytes 8–12 from five more. The same seed and length always give the same bytes.
std::string random_bytes(uint64_t seed, size_t n) {
  Rng r{seed};
  std::string out(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = r.next();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(r.next());
  return out;
}

// Mostly small files, a few large ones: about 16 KiB on average.
size_t pick_size(Rng& r) {
  // Out of 1000 rolls, 20 give 0 to 63 bytes, 960 give 64 to 24,639 bytes and 20 give 131,072 to
  // 917,503 bytes.
  uint64_t roll = r.below(1000);
  // Sizes of zero are possible here, and generate copies such files unedited.
  if (roll < 20) return 0 + r.below(64);
  if (roll < 980) return 64 + r.below(24576);
  return 131072 + r.below(786432);
}

// Creates the parent folders and truncates any earlier file; a failed open also leaves the stream
// failed, so one check covers both, and any failure ends the process with status 1.
void write_to(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", p.string().c_str());
    std::exit(1);
  }
}

// Every file goes to a, and one roll in [0, 100) decides its copy in b: 0 skips it, 1 edits it, 2
// copies it and adds an extra file, and anything else copies it unchanged. Contents are seeded
// from seed and i, but sizes and rolls come from r in a fixed order. Adding or moving a draw of r
// changes every later size and roll for the same seed.
int generate(const fs::path& dir, size_t files, uint64_t seed) {
  Rng r{seed};
  size_t edited = 0, resized = 0, removed = 0, added = 0;
  for (size_t i = 0; i < files; ++i) {
    char rel[64];
    // Folders cycle with the index; for i = 1234 this gives top34/sub04/file01234.dat.
    std::snprintf(rel, sizeof rel, "top%02zu/sub%02zu/file%05zu.dat", i % 50, (i / 50) % 10, i);
    std::string bytes = random_bytes(seed * 1000003 + i, pick_size(r));
    write_to(dir / "a" / rel, bytes);
    uint64_t roll = r.below(100);
    // This file is written only to a, so it counts as removed.
    if (roll == 0) {
      ++removed;
      continue;
    }
    // Empty files cannot take a byte edit, so they fall through and are copied as they are,
    // counted neither as edited nor as resized.
    if (roll == 1 && !bytes.empty()) {
      if (r.below(2) == 0) {
        // XOR with a nonzero constant always changes the byte, so only the content can tell the
        // two copies apart.
        bytes[r.below(bytes.size())] ^= 0x5a;  // same length, one byte differs
        ++edited;
      } else {
        // The appended text makes the sizes differ.
        bytes += "appended line\n";
        ++resized;
      }
    }
    write_to(dir / "b" / rel, bytes);
    // The extra file lives under a "new" folder that a never has. It is seeded with a different
    // multiplier, and its size is drawn from r after the roll.
    if (roll == 2) {
      char extra[64];
      std::snprintf(extra, sizeof extra, "top%02zu/new/added%05zu.dat", i % 50, i);
      write_to(dir / "b" / extra, random_bytes(seed * 7919 + i, pick_size(r)));
      ++added;
    }
  }
  std::printf("a: %zu files; b: %zu edited in place, %zu resized, %zu removed, %zu added\n", files, edited,
              resized, removed, added);
  return 0;
}

// The text after the switch covers values outside the three listed kinds.
const char* kind_name(CompareRowKind k) {
  switch (k) {
    case CompareRowKind::Missing:
      return "missing";
    case CompareRowKind::Duplicate:
      return "duplicate";
    case CompareRowKind::Unverified:
      return "unverified";
  }
  return "?";
}

// Writes one line per entry in a fixed order: roots, in-sync pairs, changed pairs, only-a rows,
// only-b rows, notes, then the counters and same_volume. Absent optional paths are written as "-",
// so every row line has the same number of fields.
void write_dump(const CompareReport& r, const std::string& where) {
  std::ofstream out(where);
  out << "roots " << path_text(r.left_root) << ' ' << path_text(r.right_root) << '\n';
  for (const SyncedPair& p : r.in_sync)
    out << "same " << p.relative << ' ' << p.left_path << ' ' << p.right_path << ' ' << p.size << '\n';
  for (const ChangedPair& p : r.changed)
    out << "changed " << p.relative << ' ' << p.left_path << ' ' << p.right_path << ' ' << p.left_size << ' '
        << p.right_size << '\n';
  // Loops over pointers to both lists so that one body writes both; the label comes from comparing
  // the pointer with &r.only_left.
  for (const auto* rows : {&r.only_left, &r.only_right})
    for (const CompareRow& row : *rows)
      out << (rows == &r.only_left ? "only-a " : "only-b ") << kind_name(row.kind) << ' '
          << path_text(row.relative) << ' ' << path_text(row.path) << ' '
          << (row.other_path ? path_text(*row.other_path) : "-") << ' '
          << (row.other_relative ? path_text(*row.other_relative) : "-") << ' ' << row.size << ' '
          << row.mtime_ns << '\n';
  for (const std::string& n : r.notes) out << "note " << n << '\n';
  // The position of each value is the dump format, and reordering makes two dumps differ even when
  // their reports are equal. elapsed_ms is left out so that runs of different speed still compare
  // equal.
  const uint64_t counters[] = {r.left_files,
                               r.left_bytes,
                               r.right_files,
                               r.right_bytes,
                               r.aligned_files,
                               r.aligned_bytes,
                               r.changed_files,
                               r.only_left_paths,
                               r.only_left_missing,
                               r.only_left_missing_bytes,
                               r.only_left_duplicates,
                               r.only_left_unverified,
                               r.only_right_paths,
                               r.only_right_missing,
                               r.only_right_missing_bytes,
                               r.only_right_duplicates,
                               r.only_right_unverified,
                               r.bytes_read,
                               r.cache_hits,
                               r.left_listing_gaps,
                               r.right_listing_gaps};
  out << "counters";
  for (uint64_t c : counters) out << ' ' << c;
  // Without boolalpha the flag prints as 0 or 1.
  out << "\nsame_volume " << r.same_volume << '\n';
}

// On Windows this is the peak working set in bytes divided by 1024, or 0 if the query fails.
// Elsewhere it is ru_maxrss as the platform reports it, which is kilobytes on Linux.
long peak_rss_kib() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS c{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c)) return 0;
  return static_cast<long>(c.PeakWorkingSetSize / 1024);
#else
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
#endif
}

// Any argument that is not a known flag, including a flag given last without its value, is taken
// as a root. A wrong count then gives exit status 2, a failed comparison gives 1, and success
// gives 0.
int run(int argc, char** argv) {
  bool fresh = false;
  std::string lists, dump;
  std::vector<std::string> roots;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fresh-cache")
      fresh = true;
    else if (a == "--lists" && i + 1 < argc)
      lists = argv[++i];
    else if (a == "--dump" && i + 1 < argc)
      dump = argv[++i];
    else
      roots.push_back(a);
  }
  if (roots.size() != 2) {
    std::fprintf(stderr, "run needs two folders\n");
    return 2;
  }
  // The cache file is removed only when hash_cache_path yields a path.
  if (fresh)
    if (auto p = hash_cache_path()) fs::remove(*p);
  ScanProgress progress;
  // progress is passed by reference, so its opened counter can be read after the call for the
  // printed line.
  auto r = compare_folders(CompareRequest{roots[0], roots[1], false}, progress);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    return 1;
  }
  // bytes_per_file is the peak memory spread over both sides' files: 102,400 KiB over 100,000
  // listed files prints 1049. With no files listed, 0 is printed instead of dividing.
  const uint64_t listed = r->left_files + r->right_files;
  std::printf("listed %" PRIu64 " in_sync %" PRIu64 " changed %" PRIu64 " only_a %" PRIu64 " only_b %" PRIu64
              " opened %" PRIu64 " bytes_read %" PRIu64 " cache_hits %" PRIu64 " elapsed_ms %" PRIu64
              " peak_kib %ld bytes_per_file %.0f\n",
              listed, r->aligned_files, r->changed_files, r->only_left_paths, r->only_right_paths,
              progress.opened.load(), r->bytes_read, r->cache_hits, r->elapsed_ms, peak_rss_kib(),
              listed ? peak_rss_kib() * 1024.0 / static_cast<double>(listed) : 0.0);
  for (const std::string& note : r->notes) std::printf("note: %s\n", note.c_str());
  // Only relative paths are written, as whole lines sorted together, so the report's own list
  // order does not matter; the prefixes group the lines as changed, then only-a, then only-b.
  if (!lists.empty()) {
    std::vector<std::string> lines;
    for (const ChangedPair& c : r->changed) lines.push_back("changed " + c.relative.string());
    for (const CompareRow& row : r->only_left) lines.push_back("only-a " + row.relative.string());
    for (const CompareRow& row : r->only_right) lines.push_back("only-b " + row.relative.string());
    std::sort(lines.begin(), lines.end());
    std::ofstream out(lists);
    for (const std::string& l : lines) out << l << '\n';
  }
  if (!dump.empty()) write_dump(*r, dump);
  return 0;
}

}  // namespace

// Options after gen DIR are read in pairs; unknown names and a trailing unpaired argument are
// ignored, and a value strtoull cannot parse becomes 0.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "gen") == 0) {
    size_t files = 50000;
    uint64_t seed = 18;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--files") == 0) files = std::strtoull(argv[i + 1], nullptr, 10);
      if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    return generate(argv[2], files, seed);
  }
  // run sees only the arguments after the subcommand.
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return run(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: tarvo_compare_bench gen DIR [--files N] [--seed S]\n"
               "       tarvo_compare_bench run [--fresh-cache] [--lists OUT] [--dump OUT] A B\n");
  return 2;
}
