// The scan as a command, for timing against other duplicate finders (see run_scan_bench.py).
//
//   tarvo_scan_bench [--deep] [--max-findings N] [--groups OUT] [--near OUT] ROOTS...
//       Runs one scan with the window's options (TARVO_DATA_DIR from the environment names the hash cache).
//       --max-findings: keep up to N near-duplicate findings instead of the window's 5,000, to see them all.
//       --groups: every set of two or more files with one digest, paths sorted and joined by TAB, one set a
//       line. These are the byte-identical sets themselves, not the findings: a finding leaves out a set
//       whose copies lie one in each root.
//       --near: the near-duplicate findings, "path a<TAB>path b<TAB>similarity<TAB>kind", kept copy first.
//   tarvo_scan_bench --repeat N ROOTS...
//       Runs N scans of the roots in one process, each hashing every candidate (no hash cache), and prints
//       the process's memory after the first scans and after the last: the allocator's bytes in use, the
//       private bytes and the working set. Every scan starts and ends worker threads, so memory a thread's
//       end leaves behind grows with N.
//   tarvo_scan_bench --truth MANIFEST OUT
//       For each planted pair of the corpus manifest ("near<TAB>kind<TAB>path a<TAB>path b"), the Jaccard
//       similarity of the two files' chunk sets and their sizes: "path a<TAB>path b<TAB>similarity<TAB>ids
//       a<TAB> ids b" (the scan compares no pair with fewer than 8 distinct ids on a side).
//
// A summary goes to standard error. Exit status 2 on any failure.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h builds on its types.
#include <psapi.h>
#endif

#include "cdc/cdc.hpp"
#include "index/index.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using tarvo::fs::path;

int fail(const std::string& text) {
  std::fprintf(stderr, "tarvo_scan_bench: %s\n", text.c_str());
  return 2;
}

bool read_whole(const path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return static_cast<bool>(in) || in.eof();
}

std::vector<uint64_t> chunk_set_of(const std::string& bytes) {
  return tarvo::sorted_chunk_set(tarvo::chunk_content(std::string_view(bytes)).ids);
}

float jaccard(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  uint64_t both = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++both, ++i, ++j;
    }
  }
  const uint64_t either = a.size() + b.size() - both;
  if (either == 0) return 1.0f;
  return static_cast<float>(both) / static_cast<float>(either);
}

int write_truth(const path& manifest, const path& out_path) {
  std::ifstream in(manifest);
  if (!in) return fail("cannot read " + manifest.string());
  std::ofstream out(out_path);
  if (!out) return fail("cannot write " + out_path.string());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    if (fields.size() != 4 || fields[0] != "near") continue;
    std::string a, b;
    if (!read_whole(fields[2], a) || !read_whole(fields[3], b)) return fail("cannot read a pair of " + line);
    const std::vector<uint64_t> set_a = chunk_set_of(a), set_b = chunk_set_of(b);
    out << fields[2] << '\t' << fields[3] << '\t'
        << tarvo::strprintf("%.6f\t%zu\t%zu", static_cast<double>(jaccard(set_a, set_b)), set_a.size(),
                            set_b.size())
        << '\n';
  }
  return out ? 0 : fail("cannot write " + out_path.string());
}

int write_groups(const tarvo::ScanResult& result, const path& out_path) {
  std::map<tarvo::Digest, std::vector<std::string>> by_digest;
  for (const tarvo::FileRec& f : result.files) {
    if (f.hash) by_digest[*f.hash].push_back(f.path.string());
  }
  std::vector<std::string> lines;
  for (auto& [digest, paths] : by_digest) {
    if (paths.size() < 2) continue;
    std::sort(paths.begin(), paths.end());
    std::string line;
    for (const std::string& p : paths) line += (line.empty() ? "" : "\t") + p;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::ofstream out(out_path);
  for (const std::string& l : lines) out << l << '\n';
  return out ? 0 : fail("cannot write " + out_path.string());
}

int write_near(const tarvo::ScanResult& result, const path& out_path) {
  std::ofstream out(out_path);
  for (const tarvo::Finding& f : result.findings) {
    if (f.kind == tarvo::FindingKind::Exact || f.others.empty()) continue;
    out << result.files[f.keep].path.string() << '\t' << result.files[f.others[0]].path.string() << '\t'
        << tarvo::strprintf("%.6f", static_cast<double>(f.similarity)) << '\t'
        << tarvo::finding_kind_name(f.kind) << '\n';
  }
  return out ? 0 : fail("cannot write " + out_path.string());
}

// The process's memory in KiB: the allocator's bytes in use, the private bytes and the working set.
struct Memory {
  uint64_t in_use = 0, private_bytes = 0, working_set = 0;
};

Memory memory_now() {
  Memory m;
#ifdef _WIN32
  // Every heap of the process: the C runtime's and the process heap.
  HANDLE heaps[64];
  const DWORD count = ::GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!::HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) m.in_use += entry.cbData;
    ::HeapUnlock(heaps[i]);
  }
  PROCESS_MEMORY_COUNTERS_EX c{};
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c),
                             sizeof c)) {
    m.private_bytes = c.PagefileUsage;  // the commit charge (Wine leaves PrivateUsage at 0)
    m.working_set = c.WorkingSetSize;
  }
#else
#if defined(__GLIBC__)
  m.in_use = mallinfo2().uordblks;
#endif
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const auto field = [&](const char* name) { return line.rfind(name, 0) == 0; };
    if (field("VmRSS:")) m.working_set = std::stoull(line.substr(6)) * 1024;
    if (field("RssAnon:")) m.private_bytes = std::stoull(line.substr(8)) * 1024;
  }
#endif
  m.in_use /= 1024, m.private_bytes /= 1024, m.working_set /= 1024;
  return m;
}

int repeat_scans(tarvo::ScanOptions options, unsigned long long count) {
  options.use_cache = false;
  Memory early;
  for (unsigned long long i = 1; i <= count; ++i) {
    tarvo::ScanProgress progress;
    tarvo::Result<tarvo::ScanResult> result = tarvo::run_scan(options, progress);
    if (!result) return fail(result.error().chain());
    if (i == std::min<unsigned long long>(count, 3) || i == count) {
      const Memory m = memory_now();
      if (i != count) early = m;
      std::fprintf(stderr, "after scan %llu: %llu KiB in use, %llu KiB private, %llu KiB working set\n", i,
                   static_cast<unsigned long long>(m.in_use),
                   static_cast<unsigned long long>(m.private_bytes),
                   static_cast<unsigned long long>(m.working_set));
      if (i == count && count > 3)
        std::fprintf(stderr, "scans 4 to %llu added %lld KiB in use, %lld KiB private\n", count,
                     static_cast<long long>(m.in_use) - static_cast<long long>(early.in_use),
                     static_cast<long long>(m.private_bytes) - static_cast<long long>(early.private_bytes));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);  // as the window's process sets it (src/main.cpp)
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--truth") return write_truth(args[1], args[2]);

  tarvo::ScanOptions options;  // the window's scan: every default as the window sets it
  std::optional<path> groups_out, near_out;
  unsigned long long repeat = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--repeat" && i + 1 < args.size()) {
      repeat = std::stoull(args[i + 1]);
      ++i;
    } else if (args[i] == "--deep") {
      options.deep = true;
    } else if (args[i] == "--max-findings" && i + 1 < args.size()) {
      options.max_findings = std::stoull(args[i + 1]);
      ++i;
    } else if ((args[i] == "--groups" || args[i] == "--near") && i + 1 < args.size()) {
      (args[i] == "--groups" ? groups_out : near_out) = path(args[i + 1]);
      ++i;
    } else if (args[i].starts_with("--")) {
      return fail(
          "unknown option " + args[i] +
          "\nusage: tarvo_scan_bench [--deep] [--max-findings N] [--groups OUT] [--near OUT] ROOTS...\n"
          "       tarvo_scan_bench --repeat N ROOTS...\n"
          "       tarvo_scan_bench --truth MANIFEST OUT");
    } else {
      options.roots.emplace_back(args[i]);
    }
  }

  if (repeat > 0) return repeat_scans(options, repeat);
  tarvo::ScanProgress progress;
  tarvo::Result<tarvo::ScanResult> result = tarvo::run_scan(options, progress);
  if (!result) return fail(result.error().chain());
  const tarvo::Stats& st = result->stats;
  std::fprintf(
      stderr,
      "%llu files, %llu size candidates, %llu hashed, %llu exact findings, %llu near pairs; "
      "%llu opened, %llu cache hits, %s read, %llu ms\n",
      static_cast<unsigned long long>(st.total_files),
      static_cast<unsigned long long>(st.size_candidate_files),
      static_cast<unsigned long long>(st.partial_candidate_files),
      static_cast<unsigned long long>(st.exact_groups), static_cast<unsigned long long>(st.near_pairs),
      static_cast<unsigned long long>(progress.opened.load()), static_cast<unsigned long long>(st.cache_hits),
      tarvo::format_size(st.bytes_read).c_str(), static_cast<unsigned long long>(st.elapsed_ms));
  if (groups_out) {
    if (int rc = write_groups(*result, *groups_out)) return rc;
  }
  if (near_out) {
    if (int rc = write_near(*result, *near_out)) return rc;
  }
  return 0;
}
