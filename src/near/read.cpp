// The reading stages of the near-duplicate search: files chunked as they stream in, small files read whole
// for lines.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bytes read at a time when a file is chunked as it streams in: a chunk never needs more than
// CDC_MAX_CHUNK bytes beyond them.
constexpr size_t kStreamBlock = size_t{1} << 20;
// A read area larger than this (a big file read whole) is freed after its file rather than kept.
constexpr size_t kKeptAreaMax = size_t{8} << 20;

// A share of the read budget, handed back when the holder goes.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() {
    if (budget_) budget_->release(held_);
  }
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

// A worker's room for the lines of the file at hand: each line's id and length in file order, and the
// working space of folding them into a line set.
struct LineScratch {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> lens;
  std::vector<std::pair<uint64_t, uint32_t>> sorted;
  std::vector<uint32_t> bucket_ends;
  std::vector<uint64_t> sorted_ids;

  void clear() {
    ids.clear();
    lens.clear();
  }
};

#ifndef _WIN32
// The folder of the last file a worker opened, held open: files come in file-list order, mostly several from
// one folder in a row, and opening them relative to it spares the kernel walking the whole path each time.
// Nothing more is followed than by opening the whole path: a link in place of the file itself is refused
// either way.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle() { close(); }
  // Opens `path` with `flags`, relative to its folder's handle where the path has the form "folder/name".
  int open_file(const fs::path& path, int flags) {
    const std::string& whole = path.native();
    const size_t slash = whole.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == whole.size())
      return ::open(whole.c_str(), flags);
    const std::string_view folder(whole.data(), slash);
    if (fd_ < 0 || folder != folder_) {
      close();
      folder_.assign(folder);
      fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) {
        folder_.clear();
        return ::open(whole.c_str(), flags);
      }
    }
    return ::openat(fd_, whole.c_str() + slash + 1, flags);
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string folder_;
  int fd_ = -1;
};
#else
struct FolderHandle {};
#endif

// Memory that file contents are read into, grown without being zero-filled first: every byte used is
// written by a read before it is looked at. It also holds the worker's list of lines of the file at hand.
struct ReadArea {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
  LineScratch lines;
  FolderHandle folder;

  // Room for `n` bytes, the first `keep` kept.
  void reserve(size_t n, size_t keep) {
    if (n <= cap) return;
    std::unique_ptr<uint8_t[]> next(new uint8_t[n]);
    if (keep > 0) std::memcpy(next.get(), data.get(), keep);
    data = std::move(next);
    cap = n;
  }
};

// The read areas of one stage: a worker takes one per file and gives it back, so a worker reads file after
// file into the same memory, and everything is freed when the stage ends.
class AreaPool {
 public:
  std::unique_ptr<ReadArea> take() {
    std::lock_guard guard(lock_);
    if (free_.empty()) return std::make_unique<ReadArea>();
    std::unique_ptr<ReadArea> a = std::move(free_.back());
    free_.pop_back();
    return a;
  }
  void give(std::unique_ptr<ReadArea> a) {
    if (a->cap > kKeptAreaMax) return;
    std::lock_guard guard(lock_);
    free_.push_back(std::move(a));
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<ReadArea>> free_;
};

// An area borrowed from the pool for one file.
class BorrowedArea {
 public:
  explicit BorrowedArea(AreaPool& pool) : pool_(pool), area_(pool.take()) {}
  BorrowedArea(const BorrowedArea&) = delete;
  BorrowedArea& operator=(const BorrowedArea&) = delete;
  ~BorrowedArea() { pool_.give(std::move(area_)); }
  ReadArea& operator*() { return *area_; }

 private:
  AreaPool& pool_;
  std::unique_ptr<ReadArea> area_;
};

#ifndef _WIN32
// A file opened for reading from its start.
class SourceFile {
 public:
  SourceFile() = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // False when the path cannot be opened or is not a regular file.
  bool open(const fs::path& path, FolderHandle& folder) {
    // Opened without blocking so a file swapped for a FIFO since the walk cannot stall the stage, and never
    // through a link put in its place: the walk passed links over, so its target is no file of the scan.
    // The flag stays on: it means nothing to reads of a regular file, and read() clears it should a file
    // system answer "try again" all the same.
    fd_ = folder.open_file(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // The length when opened.
  uint64_t size() const { return size_; }
  // Up to `n` bytes from where the last read ended: the count, 0 at the end, below 0 on a failure.
  int64_t read(uint8_t* into, size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd_, into, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !blocking_) {
        blocking_ = ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) == 0;
        if (blocking_) continue;
      }
      return got;
    }
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  bool blocking_ = false;
};
#else
// A file opened for reading from its start. (No file system object on Windows blocks an open the way a FIFO
// does on Linux.)
class SourceFile {
 public:
  bool open(const fs::path& path, FolderHandle&) {
    auto file = platform::open_file(path, platform::OpenMode::Read);
    if (!file) return false;
    auto st = platform::stat_file(*file);
    if (!st || st->kind != platform::FileKind::Regular) return false;
    size_ = st->size;
    file_.emplace(std::move(*file));
    return true;
  }
  uint64_t size() const { return size_; }
  int64_t read(uint8_t* into, size_t n) {
    auto got = file_->read_at(offset_, std::span<char>(reinterpret_cast<char*>(into), n));
    if (!got) return -1;
    offset_ += *got;
    return static_cast<int64_t>(*got);
  }

 private:
  std::optional<platform::File> file_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
};
#endif

// Reads the file's current content whole into `area`: its length, or nothing when it cannot be opened or
// read to the end. With `refuse_zero_byte`, a file is given up (nothing) as soon as a zero byte has been
// read, without reading the rest: no text holds one.
std::optional<size_t> read_whole_file(const fs::path& path, ReadBudget* budget, BudgetHold& hold,
                                      ReadArea& area, bool refuse_zero_byte = false) {
  SourceFile file;
  if (!file.open(path, area.folder)) return std::nullopt;
  const uint64_t expected = file.size();
  hold.reserve_from(budget, expected);
  // One spare byte shows at once whether the file grew since it was measured.
  size_t room = expected + 1;
  area.reserve(room, 0);
  size_t filled = 0;
  for (;;) {
    if (filled == room) {
      room = std::max<size_t>(room * 2, 65536);
      area.reserve(room, filled);
      hold.note_size(room);
    }
    const int64_t n = file.read(area.data.get() + filled, room - filled);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (refuse_zero_byte && std::memchr(area.data.get() + filled, 0, static_cast<size_t>(n)) != nullptr)
      return std::nullopt;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

// Chunks the file's current content as it is read, a block at a time through `area`; nothing when it
// cannot be opened or read to the end. Adds the bytes read to `read_bytes`.
bool is_text_byte(uint8_t b) {
  return (b >= 0x20 && b <= 0x7e) || b == 0x09 || b == 0x0a || b == 0x0c || b == 0x0d || b >= 0x80;
}

// How many bytes of `data` are not text bytes (control bytes other than tab, line feed, form feed and
// carriage return, and 0x7F), sixteen at a time where the processor allows.
uint64_t non_text_bytes(std::span<const uint8_t> data) {
  uint64_t n = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i minus_one = _mm_set1_epi8(-1), space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
  const __m128i tab = _mm_set1_epi8(0x09), lf = _mm_set1_epi8(0x0a), ff = _mm_set1_epi8(0x0c),
                cr = _mm_set1_epi8(0x0d);
  // Each lane counts its bad bytes up to 255 at a time; the lanes are summed when they could overflow.
  const __m128i zero = _mm_setzero_si128();
  __m128i lanes = zero;
  int in_lanes = 0;
  auto sum_lanes = [&] {
    alignas(16) uint64_t sums[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_sad_epu8(lanes, zero));
    n += sums[0] + sums[1];
    lanes = zero;
    in_lanes = 0;
  };
  for (; i + 16 <= data.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
    // Signed compares: bytes of 0x80 and above are negative and so neither control bytes nor 0x7F.
    const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(v, minus_one), _mm_cmplt_epi8(v, space));
    const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, ff), _mm_cmpeq_epi8(v, cr)));
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(allowed, control), _mm_cmpeq_epi8(v, del));
    lanes = _mm_sub_epi8(lanes, bad);  // a bad byte's lane is all ones: minus one is plus one
    if (++in_lanes == 255) sum_lanes();
  }
  sum_lanes();
#endif
  for (; i < data.size(); ++i) n += is_text_byte(data[i]) ? 0 : 1;
  return n;
}

// The small-text route's tests: content, no zero byte, at least 90 % text bytes, valid UTF-8. The cheap
// tests come first, so most binary files are turned away after a few bytes.
bool passes_text_tests(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  if (std::memchr(data.data(), 0, data.size()) != nullptr) return false;
  if ((data.size() - non_text_bytes(data)) * 100 < static_cast<uint64_t>(data.size()) * 90) return false;
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Calls `each` with every line of `data` (each ending after its line feed; text after the last one is a last
// line without one).
template <class Each>
void for_each_line(std::span<const uint8_t> data, Each each) {
  size_t start = 0;
  while (start < data.size()) {
    const void* lf = std::memchr(data.data() + start, '\n', data.size() - start);
    const size_t end =
        lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data.data()) + 1 : data.size();
    each(data.subspan(start, end - start));
    start = end;
  }
}

// The id of a line in the comparison of chunked texts by lines: a 64-bit hash many times cheaper than the
// BLAKE3 line id of a text's records. These ids never leave that comparison: they are neither stored nor
// compared with ids made any other way.
uint64_t fast_line_id(std::span<const uint8_t> line) {
  uint64_t h = 0x243f6a8885a308d3ull ^ (static_cast<uint64_t>(line.size()) * 0x9e3779b97f4a7c15ull);
  const uint8_t* p = line.data();
  size_t n = line.size();
  auto step = [&h](uint64_t w) {
    h ^= w;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    step(w);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    step(w);
  }
  return splitmix64(h);
}

// Folds the lines of `scratch` into a line set: distinct ids in ascending order, each with the bytes of all
// its lines. The ids are hashes, so a counting pass on their top bits into about one bucket per line puts
// them nearly in order, and only the few lines that share a bucket need sorting among themselves.
LineSet fold_lines(LineScratch& scratch) {
  const size_t n = scratch.ids.size();
  LineSet out;
  if (n == 0) return out;
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)), 1, 16);
  const int shift = 64 - bits;
  std::vector<uint32_t>& ends = scratch.bucket_ends;
  ends.assign((size_t{1} << bits) + 1, 0);
  for (uint64_t id : scratch.ids) ++ends[(id >> shift) + 1];
  for (size_t b = 1; b < ends.size(); ++b) ends[b] += ends[b - 1];
  std::vector<std::pair<uint64_t, uint32_t>>& sorted = scratch.sorted;
  sorted.resize(n);
  for (size_t k = 0; k < n; ++k) sorted[ends[scratch.ids[k] >> shift]++] = {scratch.ids[k], scratch.lens[k]};
  // ends[b] is now where bucket b ends (and b + 1 begins).
  auto by_id = [](const auto& x, const auto& y) { return x.first < y.first; };
  size_t begin = 0;
  for (size_t b = 0; b + 1 < ends.size(); ++b) {
    const size_t end = ends[b];
    if (end - begin > 16) {
      std::sort(sorted.begin() + static_cast<ptrdiff_t>(begin), sorted.begin() + static_cast<ptrdiff_t>(end),
                by_id);
    } else {
      for (size_t k = begin + 1; k < end; ++k)
        for (size_t m = k; m > begin && sorted[m].first < sorted[m - 1].first; --m)
          std::swap(sorted[m], sorted[m - 1]);
    }
    begin = end;
  }
  size_t distinct = 0;
  for (size_t k = 0; k < n; ++k) distinct += k == 0 || sorted[k].first != sorted[k - 1].first;
  out.ids.reserve(distinct);
  out.bytes.reserve(distinct);
  for (size_t k = 0; k < n; ++k) {
    if (k == 0 || sorted[k].first != sorted[k - 1].first) {
      out.ids.push_back(sorted[k].first);
      out.bytes.push_back(sorted[k].second);
    } else {
      out.bytes.back() += sorted[k].second;
    }
  }
  return out;
}

// Splits `data` into the lines of `scratch` by fast_line_id.
void fast_lines(std::span<const uint8_t> data, LineScratch& scratch) {
  scratch.clear();
  for_each_line(data, [&](std::span<const uint8_t> line) {
    scratch.ids.push_back(fast_line_id(line));
    scratch.lens.push_back(static_cast<uint32_t>(line.size()));
  });
}

// A large scratch is freed after its file rather than kept for the next.
void trim_scratch(LineScratch& scratch) {
  if (scratch.ids.capacity() > (size_t{1} << 16) || scratch.bucket_ends.capacity() > (size_t{1} << 16) ||
      scratch.sorted_ids.capacity() > (size_t{1} << 16))
    scratch = {};
  scratch.clear();
}

// Line ids and lengths of a file that passes the text tests, or nothing; with `fast`, also the file's line
// set by fast_line_id, unless `keep_fast` turns it down.
std::optional<TextLines> split_text(uint64_t index, std::span<const uint8_t> data, LineSet* fast,
                                    const FastSetFilter* keep_fast, LineScratch& scratch) {
  if (!passes_text_tests(data)) return std::nullopt;
  TextLines out;
  out.index = index;
  const size_t count = static_cast<size_t>(std::count(data.begin(), data.end(), uint8_t{'\n'})) + 1;
  out.line_ids.reserve(count);
  out.line_lens.reserve(count);
  for_each_line(data, [&](std::span<const uint8_t> line) {
    out.line_ids.push_back(content_id(line));
    out.line_lens.push_back(static_cast<uint32_t>(std::min<uint64_t>(line.size(), UINT32_MAX)));
  });
  if (out.line_ids.size() < 2) return std::nullopt;
  // Sorted in the worker's room, so the kept set takes no more memory than its distinct ids.
  scratch.sorted_ids.assign(out.line_ids.begin(), out.line_ids.end());
  std::sort(scratch.sorted_ids.begin(), scratch.sorted_ids.end());
  out.line_set.assign(scratch.sorted_ids.begin(),
                      std::unique(scratch.sorted_ids.begin(), scratch.sorted_ids.end()));
  if (fast && data.size() <= UINT32_MAX) {
    fast_lines(data, scratch);
    // The filter looks at the ids as they come (repeats included), so a set it turns down is never folded.
    if (!keep_fast || !*keep_fast || (*keep_fast)(scratch.ids)) *fast = fold_lines(scratch);
  }
  trim_scratch(scratch);
  return out;
}

// The line set by fast_line_id of a file that passes the same tests as split_text. The per-line list is a
// worker's scratch; only the distinct ids with their byte totals are kept.
std::optional<LineSet> line_set_of(std::span<const uint8_t> data, LineScratch& scratch) {
  // Byte totals are held in 32 bits; a text limit of a few MiB keeps every file far below.
  if (data.size() > UINT32_MAX || !passes_text_tests(data)) return std::nullopt;
  fast_lines(data, scratch);
  std::optional<LineSet> out;
  if (scratch.ids.size() >= 2) out = fold_lines(scratch);
  trim_scratch(scratch);
  return out;
}

std::optional<ChunkList> chunk_file(const fs::path& path, ReadBudget* budget, ReadArea& area,
                                    uint64_t& read_bytes) {
  SourceFile file;
  if (!file.open(path, area.folder)) return std::nullopt;
  const uint64_t expected = file.size();
  const size_t room = static_cast<size_t>(std::min<uint64_t>(expected + 1, kStreamBlock)) + CDC_MAX_CHUNK;
  BudgetHold hold;
  hold.reserve_from(budget, room);
  area.reserve(room, 0);
  ChunkList out;
  out.ids.reserve(expected / 8192 + 1);
  out.lens.reserve(expected / 8192 + 1);
  size_t held = 0;  // bytes at the front of the area not chunked yet
  bool at_end = false;
  for (;;) {
    while (!at_end && held < room) {
      const int64_t n = file.read(area.data.get() + held, room - held);
      if (n < 0) return std::nullopt;
      if (n == 0) at_end = true;
      held += static_cast<size_t>(n);
      read_bytes += static_cast<uint64_t>(n);
    }
    const size_t used = chunk_prefix(std::span<const uint8_t>(area.data.get(), held), at_end, out);
    if (at_end) break;
    std::memmove(area.data.get(), area.data.get() + used, held - used);
    held -= used;
  }
  return out;
}

// Chunks a file of at most the text limit read whole, and splits the same bytes into lines when they pass the
// text tests (`lines` stays absent otherwise); with `keys_of`, only the band keys of the lines are kept, in
// `keys`.
std::optional<ChunkList> chunk_text_file(const fs::path& path, ReadBudget* budget, ReadArea& area,
                                         uint64_t& read_bytes, std::optional<LineSet>& lines,
                                         const LineKeysFn* keys_of, std::optional<BandKeys>& keys) {
  BudgetHold hold;
  const std::optional<size_t> n = read_whole_file(path, budget, hold, area);
  if (!n) return std::nullopt;
  read_bytes += *n;
  const std::span<const uint8_t> data(area.data.get(), *n);
  ChunkList out;
  out.ids.reserve(*n / 8192 + 1);
  out.lens.reserve(*n / 8192 + 1);
  chunk_prefix(data, true, out);
  if (keys_of && *keys_of) {
    // The tests and the split of line_set_of, without folding the lines into a set.
    if (data.size() <= UINT32_MAX && passes_text_tests(data)) {
      fast_lines(data, area.lines);
      if (area.lines.ids.size() >= 2) keys = (*keys_of)(area.lines.ids);
      trim_scratch(area.lines);
    }
  } else {
    lines = line_set_of(data, area.lines);
  }
  return out;
}

}  // namespace

ChunkedCandidates chunk_candidates_with_lines(const std::vector<FileRec>& files,
                                              std::span<const uint64_t> indexes, ScanProgress& progress,
                                              uint64_t max_text_size, ReadBudget& budget,
                                              const LineKeysFn* keys_of) {
  ChunkedCandidates results;
  results.chunks.resize(indexes.size());
  results.lines.resize(indexes.size());
  results.line_keys.resize(indexes.size());
  // Largest files first, each worker taking the next file as it becomes free, so that no large file is begun
  // last (or queued behind others on one worker) and left to run alone while the other workers wait; the
  // results stay in index order.
  std::vector<size_t> order(indexes.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return files[indexes[x]].size > files[indexes[y]].size; });
  std::atomic<size_t> next{0};
  const size_t workers =
      std::min<size_t>(order.size(), std::max<size_t>(1, std::thread::hardware_concurrency()));
  AreaPool areas;
  platform::parallel_for(workers, 1, [&](size_t, size_t) {
    BorrowedArea area(areas);
    for (size_t o = next.fetch_add(1, std::memory_order_relaxed); o < order.size();
         o = next.fetch_add(1, std::memory_order_relaxed))
      [&, k = order[o]] {
        if (progress.cancelled()) return;
        const FileRec& f = files[indexes[k]];
        uint64_t read_bytes = 0;
        std::optional<ChunkList> chunks =
            max_text_size > 0 && f.size <= max_text_size
                ? chunk_text_file(f.path, &budget, *area, read_bytes, results.lines[k], keys_of,
                                  results.line_keys[k])
                : chunk_file(f.path, &budget, *area, read_bytes);
        if (!chunks) {
          progress.done.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        progress.bytes_read.fetch_add(read_bytes, std::memory_order_relaxed);
        progress.opened.fetch_add(1, std::memory_order_relaxed);
        results.chunks[k] = std::move(chunks);
        progress.done.fetch_add(1, std::memory_order_relaxed);
      }();
  });
  return results;
}

std::vector<std::optional<LineSet>> read_line_sets(const std::vector<FileRec>& files,
                                                   std::span<const uint64_t> indexes, ScanProgress& progress,
                                                   ReadBudget& budget) {
  std::vector<std::optional<LineSet>> sets(indexes.size());
  AreaPool areas;
  platform::parallel_for(indexes.size(), 1, [&](size_t k_begin, size_t k_end) {
    BorrowedArea area(areas);
    for (size_t k = k_begin; k != k_end; ++k) {
      if (progress.cancelled()) return;
      BudgetHold hold;
      const std::optional<size_t> n =
          read_whole_file(files[indexes[k]].path, &budget, hold, *area, /*refuse_zero_byte=*/true);
      if (n) sets[k] = line_set_of(std::span<const uint8_t>((*area).data.get(), *n), (*area).lines);
    }
  });
  return sets;
}

std::vector<std::optional<ChunkList>> chunk_candidates(const std::vector<FileRec>& files,
                                                       std::span<const uint64_t> indexes,
                                                       ScanProgress& progress, ReadBudget& budget) {
  return chunk_candidates_with_lines(files, indexes, progress, 0, budget).chunks;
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
  return read_small_text_lines(files, candidates, progress, nullptr, budget);
}

std::vector<TextLines> read_small_text_lines(const std::vector<FileRec>& files,
                                             std::span<const uint64_t> candidates, ScanProgress& progress,
                                             std::vector<LineSet>* fast_sets, ReadBudget& budget,
                                             const FastSetFilter* keep_fast) {
  std::vector<std::optional<TextLines>> slots(candidates.size());
  std::vector<LineSet> sets(fast_sets ? candidates.size() : 0);
  AreaPool areas;
  platform::parallel_for(candidates.size(), 1, [&](size_t k_begin, size_t k_end) {
    BorrowedArea area(areas);
    for (size_t k = k_begin; k != k_end; ++k)
      [&] {
        if (progress.cancelled()) return;
        BudgetHold hold;
        const std::optional<size_t> n =
            read_whole_file(files[candidates[k]].path, &budget, hold, *area, /*refuse_zero_byte=*/true);
        if (!n) return;
        slots[k] = split_text(candidates[k], std::span<const uint8_t>((*area).data.get(), *n),
                              fast_sets ? &sets[k] : nullptr, keep_fast, (*area).lines);
        if (!slots[k]) return;
        progress.bytes_read.fetch_add(*n, std::memory_order_relaxed);
        progress.opened.fetch_add(1, std::memory_order_relaxed);
      }();
  });
  std::vector<TextLines> out;
  if (fast_sets) fast_sets->clear();
  for (size_t k = 0; k < slots.size(); ++k) {
    if (!slots[k]) continue;
    out.push_back(std::move(*slots[k]));
    if (fast_sets) fast_sets->push_back(std::move(sets[k]));
  }
  return out;
}

}  // namespace tarvo
