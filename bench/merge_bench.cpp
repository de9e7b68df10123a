// Union merge on large inputs: two 64 MiB texts that differ in 1 % of their lines (line union) and two
// 64 MiB binaries with 100 scattered edits (byte splice; unverified by design, see run_case). Each case runs
// in a child process so that its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "merge/merge.hpp"

namespace {

constexpr size_t kSize = 64u << 20;

std::string make_text(std::mt19937_64& rng) {
  static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                       "hotel", "india", "juliet",  "kilo",  "lima", "mike",    "november"};
  std::string text;
  text.reserve(kSize + 256);
  for (uint64_t n = 0; text.size() < kSize; ++n) {
    text += tarvo::strprintf("%08llu %016llx", static_cast<unsigned long long>(n),
                             static_cast<unsigned long long>(rng()));
    for (int w = 0, words = 3 + static_cast<int>(rng() % 6); w < words; ++w) {
      text += ' ';
      text += kWords[rng() % 14];
    }
    text += '\n';
  }
  return text;
}

// Changes about one line in a hundred: replaced, dropped or a new line added after it.
std::string edit_lines(const std::string& text, std::mt19937_64& rng) {
  std::string out;
  out.reserve(text.size() + text.size() / 50);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start) + 1;
    std::string_view line(text.data() + start, end - start);
    start = end;
    if (rng() % 100 != 0) {
      out.append(line);
      continue;
    }
    switch (rng() % 3) {
      case 0:
        out += tarvo::strprintf("changed %016llx\n", static_cast<unsigned long long>(rng()));
        break;
      case 1:
        break;
      default:
        out.append(line);
        out += tarvo::strprintf("added %016llx\n", static_cast<unsigned long long>(rng()));
    }
  }
  return out;
}

std::string make_binary(std::mt19937_64& rng) {
  std::string data(kSize, '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// 100 edits at random places: overwrites, insertions and deletions of 1 to 256 bytes.
std::string edit_bytes(std::string data, std::mt19937_64& rng) {
  for (int e = 0; e < 100; ++e) {
    size_t at = rng() % (data.size() - 512);
    size_t len = 1 + rng() % 256;
    switch (e % 3) {
      case 0:
        for (size_t i = 0; i < len; ++i) data[at + i] = static_cast<char>(rng());
        break;
      case 1:
        data.insert(at, std::string(len, static_cast<char>(rng())));
        break;
      default:
        data.erase(at, len);
    }
  }
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void run_case(bool text) {
  std::mt19937_64 rng(text ? 11 : 22);
  std::string a = text ? make_text(rng) : make_binary(rng);
  std::string b = text ? edit_lines(a, rng) : edit_bytes(a, rng);
  const std::string& base = a.size() >= b.size() ? a : b;
  const std::string& donor = a.size() >= b.size() ? b : a;
  auto t = std::chrono::steady_clock::now();
  tarvo::UnionResult r = tarvo::merge_contents(base, donor);
  double secs = seconds_since(t);
  std::printf("%-7s base %s, donor %s: %s in %.2f s; +%s, %llu conflicts, %llu trimmed, verified %s\n",
              text ? "text" : "binary", tarvo::format_size(base.size()).c_str(),
              tarvo::format_size(donor.size()).c_str(), tarvo::merge_method_label(r.method), secs,
              tarvo::format_size(r.added_bytes).c_str(), static_cast<unsigned long long>(r.conflicts),
              static_cast<unsigned long long>(r.trimmed_bytes), r.verified ? "yes" : "no");
  // The binary donor has overwrites and deletions as well as insertions: the union keeps both sides' bytes
  // there, so the donor's chunk around each such edit is not in the output and the splice cannot verify
  // it. "verified no" with about one absent donor chunk per such edit is the expected outcome.
  std::printf("        absent chunks: %llu donor, %llu base\n",
              static_cast<unsigned long long>(r.donor_chunks_absent),
              static_cast<unsigned long long>(r.base_chunks_absent));
  for (const std::string& note : r.notes) std::printf("        note: %s\n", note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // "text" or "binary" runs that case alone, in this process.
  if (argc > 1) {
    run_case(std::strcmp(argv[1], "text") == 0);
    return 0;
  }
  for (bool text : {true, false}) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      run_case(text);
      _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::printf("        peak memory %s (inputs and output included)\n",
                tarvo::format_size(static_cast<uint64_t>(usage.ru_maxrss) * 1024).c_str());
  }
  return 0;
}
