// The litter review of a real tree: wall time of review_litter over the folders given on the command line
// (default /usr/share), files inspected per second, and what the report holds. Run twice for a warm cache.
#include <chrono>
#include <cstdio>
#include <vector>

#include "litter/litter.hpp"

int main(int argc, char** argv) {
  std::vector<tarvo::fs::path> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) roots.emplace_back("/usr/share");
  for (int run = 1; run <= 2; ++run) {
    const auto start = std::chrono::steady_clock::now();
    tarvo::LitterReport report = tarvo::review_litter(roots, tarvo::LitterOptions{});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "run %d: %.3f s, %llu files inspected (%.0f files/s), %llu unreadable, %zu incidents, %s identified, "
        "%zu notes\n",
        run, secs, static_cast<unsigned long long>(report.files_inspected),
        static_cast<double>(report.files_inspected) / secs,
        static_cast<unsigned long long>(report.unreadable), report.incidents.size(),
        tarvo::format_size(report.identified_bytes).c_str(), report.notes.size());
  }
  return 0;
}
