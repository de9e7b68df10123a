// The reading stages of the near-duplicate search: whole files for chunking, small files for lines.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

#include "near/near.hpp"
#include "platform/parallel.hpp"

namespace tarvo {

uint64_t ReadBudget::acquire(uint64_t bytes) {
  const uint64_t want = std::min(bytes, capacity_);
  std::unique_lock guard(lock_);
  const uint64_t ticket = next_ticket_++;
  // First come, first served: a large file waiting for room is not overtaken by a stream of small ones.
  changed_.wait(guard, [&] { return serving_ == ticket && used_ + want <= capacity_; });
  used_ += want;
  peak_ = std::max(peak_, used_);
  ++serving_;
  changed_.notify_all();
  return want;
}

void ReadBudget::grow(uint64_t bytes) {
  std::lock_guard guard(lock_);
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

void ReadBudget::release(uint64_t bytes) {
  {
    std::lock_guard guard(lock_);
    used_ -= std::min(bytes, used_);
  }
  changed_.notify_all();
}

uint64_t ReadBudget::peak() {
  std::lock_guard guard(lock_);
  return peak_;
}

ReadBudget& near_read_budget() {
  static ReadBudget budget(NEAR_READ_BUDGET_BYTES);
  return budget;
}

namespace {

// A whole file in memory with its share of the read budget, handed back when the buffer goes.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() {
    if (budget_) budget_->release(held_);
  }

  std::vector<uint8_t> bytes;

  void reserve_from(ReadBudget* budget, uint64_t n) {
    budget_ = budget;
    if (budget_) held_ = budget_->acquire(n);
  }
  void note_size(uint64_t n) {
    if (budget_ && n > held_) {
      budget_->grow(n - held_);
      held_ = n;
    }
  }

 private:
  ReadBudget* budget_ = nullptr;
  uint64_t held_ = 0;
};

#ifndef _WIN32
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the file's current content whole; false when it cannot be opened or read to the end.
bool read_whole_file(const fs::path& path, ReadBudget* budget, FileBuffer& out) {
  // Opened without blocking so a file swapped for a FIFO since the walk cannot stall the stage.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const uint64_t expected = static_cast<uint64_t>(st.st_size);
  out.reserve_from(budget, expected);
  // One spare byte shows at once whether the file grew since it was measured.
  out.bytes.resize(expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == out.bytes.size()) {
      out.bytes.resize(std::max<size_t>(out.bytes.size() * 2, 65536));
      out.note_size(out.bytes.size());
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + filled, out.bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.bytes.resize(filled);
  return true;
}

#else
// Reads the file's current content whole; false when it cannot be opened or read to the end. (No file
// system object on Windows blocks an open the way a FIFO does on Linux.)
bool read_whole_file(const fs::path& path, ReadBudget* budget, FileBuffer& out) {
  auto file = platform::open_file(path, platform::OpenMode::Read);
  if (!file) return false;
  auto st = platform::stat_file(*file);
  if (!st || st->kind != platform::FileKind::Regular) return false;
  const uint64_t expected = st->size;
  out.reserve_from(budget, expected);
  // One spare byte shows at once whether the file grew since it was measured.
  out.bytes.resize(expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == out.bytes.size()) {
      out.bytes.resize(std::max<size_t>(out.bytes.size() * 2, 65536));
      out.note_size(out.bytes.size());
    }
    auto n = file->read_at(filled, std::span<char>(reinterpret_cast<char*>(out.bytes.data()) + filled,
                                                   out.bytes.size() - filled));
    if (!n) return false;
    if (*n == 0) break;
    filled += *n;
  }
  out.bytes.resize(filled);
  return true;
}

#endif

bool is_text_byte(uint8_t b) {
  return (b >= 0x20 && b <= 0x7e) || b == 0x09 || b == 0x0a || b == 0x0c || b == 0x0d || b >= 0x80;
}

// Line ids and lengths of a file that passes the text tests, or nothing.
std::optional<TextLines> split_text(uint64_t index, std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  if (std::find(data.begin(), data.end(), uint8_t{0}) != data.end()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!is_valid_utf8(text)) return std::nullopt;
  const uint64_t text_bytes = static_cast<uint64_t>(std::count_if(data.begin(), data.end(), is_text_byte));
  if (text_bytes * 100 < static_cast<uint64_t>(data.size()) * 90) return std::nullopt;
  TextLines out;
  out.index = index;
  size_t start = 0;
  while (start < data.size()) {
    const auto lf = std::find(data.begin() + start, data.end(), uint8_t{'\n'});
    const size_t end = lf == data.end() ? data.size() : static_cast<size_t>(lf - data.begin()) + 1;
    const auto line = data.subspan(start, end - start);
    out.line_ids.push_back(content_id(line));
    out.line_lens.push_back(static_cast<uint32_t>(std::min<uint64_t>(line.size(), UINT32_MAX)));
    start = end;
  }
  if (out.line_ids.size() < 2) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::optional<ChunkList>> chunk_candidates(const std::vector<FileRec>& files,
                                                       std::span<const uint64_t> indexes,
                                                       ScanProgress& progress, ReadBudget& budget) {
  std::vector<std::optional<ChunkList>> results(indexes.size());
  platform::parallel_for(indexes.size(), 1, [&](size_t k_begin, size_t k_end) {
    for (size_t k = k_begin; k != k_end; ++k)
      [&] {
        if (progress.cancelled()) return;
        FileBuffer buf;
        if (!read_whole_file(files[indexes[k]].path, &budget, buf)) {
          progress.done.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        progress.bytes_read.fetch_add(buf.bytes.size(), std::memory_order_relaxed);
        progress.opened.fetch_add(1, std::memory_order_relaxed);
        results[k] = chunk_content(buf.bytes);
        progress.done.fetch_add(1, std::memory_order_relaxed);
      }();
  });
  return results;
}

std::optional<uint64_t> next_small_text_candidate(const std::vector<FileRec>& files, uint64_t from,
                                                  const ScanOptions& options, uint64_t max_text_size,
                                                  const ExactDigests& exact_digests) {
  for (uint64_t i = from; i < files.size(); ++i) {
    const FileRec& f = files[i];
    if (f.size == 0 || f.size >= options.deep_min_size || f.size > max_text_size) continue;
    if (f.hash && exact_digests.contains(*f.hash)) continue;
    return i;
  }
  return std::nullopt;
}

std::vector<TextLines> read_small_text_lines(const std::vector<FileRec>& files,
                                             std::span<const uint64_t> candidates, ScanProgress& progress,
                                             ReadBudget& budget) {
  std::vector<std::optional<TextLines>> slots(candidates.size());
  platform::parallel_for(candidates.size(), 1, [&](size_t k_begin, size_t k_end) {
    for (size_t k = k_begin; k != k_end; ++k)
      [&] {
        if (progress.cancelled()) return;
        FileBuffer buf;
        if (!read_whole_file(files[candidates[k]].path, &budget, buf)) return;
        slots[k] = split_text(candidates[k], buf.bytes);
        if (!slots[k]) return;
        progress.bytes_read.fetch_add(buf.bytes.size(), std::memory_order_relaxed);
        progress.opened.fetch_add(1, std::memory_order_relaxed);
      }();
  });
  std::vector<TextLines> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace tarvo
