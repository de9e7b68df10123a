// The library pass over a large tree: a first check (every file read), the accept that records it, and a
// re-check of the unchanged tree, which should take almost every digest from the catalogue.
//
//   tarvo_library_bench [--files N] [--copy-every K] [--dir DIR]
//       Writes N small files (default 50,000; every K-th one, default 20, repeats an earlier file's content
//       in another folder) under DIR (default a new folder in the temporary folder, removed at the end; a
//       given DIR is kept and reused when it already holds the tree), then times the three passes and prints,
//       for each, the files listed, the records read and their share of all records. A re-check reads only
//       the extra copies: the catalogue keeps the size and time of each content's canonical copy alone.
//
// Exit status 2 on any failure.
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"

namespace {

using tarvo::fs::path;

int fail(const std::string& text) {
  std::fprintf(stderr, "tarvo_library_bench: %s\n", text.c_str());
  return 2;
}

// Files of 512 bytes to 4 KiB in folders of 100, laid out like a photo library (year/month); every
// `copy_every`-th file repeats the content of the file 37 places before it, in another folder.
bool write_tree(const path& root, size_t files, size_t copy_every) {
  uint64_t x = 0x9e3779b97f4a7c15ull;
  std::vector<std::string> recent(37);
  for (size_t i = 0; i < files; ++i) {
    const path folder = root / std::to_string(2000 + (i / 1200) % 25) / std::to_string(1 + (i / 100) % 12);
    std::error_code ec;
    tarvo::fs::create_directories(folder, ec);
    if (ec) return false;
    std::string bytes;
    if (copy_every > 0 && i % copy_every == copy_every - 1 && i >= recent.size()) {
      bytes = recent[i % recent.size()];
    } else {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      bytes.resize(512 + x % 3585);
      for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
    }
    recent[i % recent.size()] = bytes;
    std::ofstream out(folder / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return true;
}

bool report(const char* name, bool accept, const std::vector<path>& roots, const path& catalog) {
  tarvo::ScanProgress progress;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = tarvo::run_library_pass(roots, catalog, tarvo::CanonicalPolicy::Layout, accept, progress);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!outcome) {
    std::fprintf(stderr, "%s failed: %s\n", name, outcome.error().chain().c_str());
    return false;
  }
  const double share = outcome->files ? 100.0 * static_cast<double>(outcome->hashed) / outcome->files : 0.0;
  std::printf(
      "%-8s %8.3f s  files %llu  read %llu (%.2f %%)  reused %llu  new %zu  stable %zu  aliases %llu\n", name,
      seconds, static_cast<unsigned long long>(outcome->files),
      static_cast<unsigned long long>(outcome->hashed), share,
      static_cast<unsigned long long>(outcome->reused), outcome->report.new_.size(),
      outcome->report.stable.size(), static_cast<unsigned long long>(outcome->report.aliases));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 50000;
  size_t copy_every = 20;
  path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--copy-every" && i + 1 < argc) {
      copy_every = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      return fail("usage: tarvo_library_bench [--files N] [--copy-every K] [--dir DIR]");
    }
  }
  const bool temporary = dir.empty();
  if (temporary)
    dir = tarvo::fs::temp_directory_path() / ("tarvo-library-bench-" + std::to_string(::getpid()));
  const path root = dir / "library";
  const path catalog = dir / "state" / "tarvo-catalog.json";
  std::error_code ec;
  if (!tarvo::fs::exists(root, ec)) {
    const auto start = std::chrono::steady_clock::now();
    if (!write_tree(root, files, copy_every)) return fail("could not write the tree under " + root.string());
    std::printf("wrote %zu files in %.1f s\n", files,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  tarvo::fs::remove(catalog, ec);
  bool ok = report("check", false, {root}, catalog) && report("accept", true, {root}, catalog) &&
            report("recheck", false, {root}, catalog);
  if (temporary) tarvo::fs::remove_all(dir, ec);
  return ok ? 0 : 2;
}
