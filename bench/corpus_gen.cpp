// Writes a deterministic benchmark corpus of duplicate, near-duplicate and unique files over three roots.
//
//   tarvo_corpus_gen OUT_DIR [--files N] [--bytes B] [--seed S]
//
// OUT_DIR/r1, r2, r3 receive the files; OUT_DIR/manifest.tsv lists the planted near-duplicate pairs
// ("near<TAB>text|binary<TAB>path a<TAB>path b"). The same arguments always give the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Same generator as the compare bench, with unit() added. unit() keeps the top 53 bits and divides
// by 2^53, giving a double in [0, 1).
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const char* const kWords[] = {"file",   "drive",  "backup", "report", "photo",  "invoice", "letter", "summer",
                              "budget", "draft",  "final",  "copy",   "music",  "project", "notes",  "meeting",
                              "plan",   "review", "travel", "family", "receipt", "scan",   "archive", "tax"};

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

// Lines have 3 to 14 words, and about one word in four gets a number below 100,000 appended. The
// loop stops once the total reaches approx_bytes, so it can overshoot by one line, and 0 gives no
// lines.
std::vector<std::string> random_lines(uint64_t seed, size_t approx_bytes) {
  Rng r{seed};
  std::vector<std::string> lines;
  size_t total = 0;
  while (total < approx_bytes) {
    std::string line;
    size_t words = 3 + r.below(12);
    for (size_t w = 0; w < words; ++w) {
      if (w) line += ' ';
      line += kWords[r.below(std::size(kWords))];
      if (r.below(4) == 0) line += std::to_string(r.below(100000));
    }
    line += '\n';
    total += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// next_id numbers files across all three roots, so names never repeat. place has its own fixed
// seed, independent of --seed, so folders depend only on the order of writes. files and bytes
// drive main's loop.
struct Writer {
  fs::path out;
  uint64_t next_id = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  Rng place{42};

  // Root 0 to 2 maps to r1 to r3, and each root spreads files over 100 × 10 folders.
  fs::path place_path(int root, const char* ext) {
    uint64_t id = next_id++;
    fs::path dir = out / ("r" + std::to_string(root + 1)) / ("d" + std::to_string(place.below(100))) /
                   ("e" + std::to_string(place.below(10)));
    return dir / ("f" + std::to_string(id) + ext);
  }

  fs::path write(int root, const char* ext, const std::string& content) {
    fs::path p = place_path(root, ext);
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(p.c_str());
      std::exit(1);
    }
    size_t off = 0;
    // write may store fewer bytes than asked, so the loop resumes from off. A result of 0 or less
    // ends the process.
    while (off < content.size()) {
      ssize_t w = ::write(fd, content.data() + off, content.size() - off);
      if (w <= 0) {
        std::perror("write");
        std::exit(1);
      }
      off += static_cast<size_t>(w);
    }
    ::close(fd);
    ++files;
    bytes += content.size();
    return p;
  }
};

// Mixture of small, medium and large sizes, scaled so the corpus lands near the byte target.
uint64_t draw_size(Rng& r, double scale) {
  // Bands hold 60 % of files at 1–16 KiB, 30 % at 16–128 KiB, 9 % at 128 KiB–1 MiB and 1 % at 1–8
  // MiB.
  double u = r.unit();
  double lo, hi;
  if (u < 0.60) {
    lo = 1024, hi = 16384;
  } else if (u < 0.90) {
    lo = 16384, hi = 131072;
  } else if (u < 0.99) {
    lo = 131072, hi = 1 << 20;
  } else {
    lo = 1 << 20, hi = 8 << 20;
  }
  // Sizes are log-uniform within a band: with scale 1, band one and a second draw of 0.5, the size
  // is sqrt(1024 × 16384) = 4096. The result is never below 1.
  double v = std::exp(std::log(lo) + r.unit() * (std::log(hi) - std::log(lo))) * scale;
  return std::max<uint64_t>(1, static_cast<uint64_t>(v));
}

// Makes 1 to 8 edits of up to 200 bytes each. Erases are clamped at the end of the string; on an
// empty string the offset is 0, so only inserts change anything. s is taken by value, leaving the
// caller's copy unchanged.
std::string mutate_binary(Rng& r, std::string s) {
  int edits = 1 + static_cast<int>(r.below(8));
  for (int e = 0; e < edits; ++e) {
    size_t at = r.below(s.size());
    size_t len = 1 + r.below(200);
    switch (r.below(3)) {
      case 0:
        s.insert(at, random_bytes(r.next(), len));
        break;
      case 1:
        s.erase(at, std::min(len, s.size() - at));
        break;
      default:
        for (size_t i = at; i < std::min(s.size(), at + len); ++i) s[i] = static_cast<char>(r.next());
    }
  }
  return s;
}

// Stops early if every line has been erased; inserted and edited lines carry a random number, so
// they differ from the originals.
std::vector<std::string> mutate_lines(Rng& r, std::vector<std::string> lines) {
  int edits = 1 + static_cast<int>(r.below(8));
  for (int e = 0; e < edits && !lines.empty(); ++e) {
    size_t at = r.below(lines.size());
    switch (r.below(3)) {
      case 0:
        lines.insert(lines.begin() + static_cast<long>(at), "inserted line " + std::to_string(r.next()) + "\n");
        break;
      case 1:
        lines.erase(lines.begin() + static_cast<long>(at));
        break;
      default:
        lines[at] = "edited line " + std::to_string(r.next()) + "\n";
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarvo_corpus_gen OUT_DIR [--files N] [--bytes B] [--seed S]\n");
    return 2;
  }
  // Options are read in pairs; unknown names are ignored, and unparsable values become 0.
  uint64_t target_files = 50000, target_bytes = 2ull << 30, seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--files") target_files = v;
    else if (a == "--bytes") target_bytes = v;
    else if (a == "--seed") seed = v;
  }
  Writer w{fs::path(argv[1])};
  fs::create_directories(w.out);
  std::ofstream manifest(w.out / "manifest.tsv");
  Rng r{seed};
  // The mixture averages about 124 KiB a file before scaling.
  double scale = static_cast<double>(target_bytes) / static_cast<double>(target_files) / (124.0 * 1024.0);
  uint64_t groups = 0, near_pairs = 0, collide = 0;
  // The loop stops on the file count alone, so the byte total only approaches the target on
  // average.
  while (w.files < target_files) {
    // Of the draws, 8 % make an exact group, 3 % a same-size pair, 0.5 % a collision pair, 2 % a
    // near pair and the rest a single unique file.
    double u = r.unit();
    uint64_t size = draw_size(r, scale);
    if (u < 0.08) {  // exact group of 2 to 5 copies, within and across roots
      std::string content = random_bytes(r.next(), size);
      int copies = 2 + static_cast<int>(r.below(4));
      int first_root = static_cast<int>(r.below(3));
      bool across = r.below(2) == 0;
      // across picks a root for each copy; otherwise every copy goes to the first root, still in
      // folders chosen by place.
      for (int c = 0; c < copies; ++c) w.write(across ? static_cast<int>(r.below(3)) : first_root, ".bin", content);
      ++groups;
    } else if (u < 0.11) {  // same size, different content
      for (int c = 0; c < 2; ++c) w.write(static_cast<int>(r.below(3)), ".bin", random_bytes(r.next(), size));
    } else if (u < 0.115) {  // equal samples, different bytes between the sampled pieces
      // One byte between the two named offsets is flipped. For len = 262,144, piece1_start is
      // 35,108, so byte 25,746 changes.
      uint64_t len = 262144 + r.below(1 << 20);
      std::string a = random_bytes(r.next(), len);
      std::string b = a;
      uint64_t piece0_end = 16384, piece1_start = (len - 16384) / 7;
      b[(piece0_end + piece1_start) / 2] ^= 0x5a;
      w.write(static_cast<int>(r.below(3)), ".bin", a);
      w.write(static_cast<int>(r.below(3)), ".bin", b);
      ++collide;
    } else if (u < 0.135) {  // planted near-duplicate pair
      // Near pairs are 32 KiB to 1 MiB, text or binary with equal odds.
      uint64_t len = std::clamp<uint64_t>(size, 32768, 1 << 20);
      bool text = r.below(2) == 0;
      fs::path pa, pb;
      if (text) {
        auto lines = random_lines(r.next(), len);
        auto other = mutate_lines(r, lines);
        pa = w.write(static_cast<int>(r.below(3)), ".txt", join(lines));
        pb = w.write(static_cast<int>(r.below(3)), ".txt", join(other));
      } else {
        std::string a = random_bytes(r.next(), len);
        pa = w.write(static_cast<int>(r.below(3)), ".bin", a);
        pb = w.write(static_cast<int>(r.below(3)), ".bin", mutate_binary(r, a));
      }
      // Only planted near pairs reach the manifest; exact groups and collision pairs do not.
      manifest << "near\t" << (text ? "text" : "binary") << '\t' << pa.string() << '\t' << pb.string() << '\n';
      ++near_pairs;
    } else {
      w.write(static_cast<int>(r.below(3)), ".bin", random_bytes(r.next(), size));
    }
  }
  std::printf("wrote %llu files, %llu bytes: %llu exact groups, %llu near pairs, %llu sample collisions\n",
              static_cast<unsigned long long>(w.files), static_cast<unsigned long long>(w.bytes),
              static_cast<unsigned long long>(groups), static_cast<unsigned long long>(near_pairs),
              static_cast<unsigned long long>(collide));
  return 0;
}
