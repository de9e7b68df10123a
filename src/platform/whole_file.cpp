// The one way the program writes a file of its own whole: a temporary file no one else can have made or
// pointed a link at, renamed over the target only when complete, removed on every other way out.
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

constexpr std::string_view kTempMark = ".tarvo-";
constexpr std::string_view kTempEnd = ".tmp";
constexpr int kNameAttempts = 8;

std::string random_hex16() {
  static std::atomic<uint64_t> fallback{0};
  std::array<uint8_t, 8> random{};
  if (!random_bytes(random)) {
    // Without the system's generator the clock and a counter still differ from call to call.
    const uint64_t t = static_cast<uint64_t>(mono_now().time_since_epoch().count()) + fallback.fetch_add(1);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : random) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// "." + the target's own name + ".tarvo-", as native text.
fs::path temp_prefix(const fs::path& target) {
  return fs::path(fs::path::string_type(1, fs::path::value_type('.')) + target.filename().native() +
                  path_from_utf8(std::string(kTempMark)).native());
}

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Folders whose stale temporaries this process already looked for: once per folder is enough, since every
// later leftover would be this process's own, removed when its write ended. Never destroyed: a detached job
// may still be saving while the process exits.
struct Swept {
  std::mutex lock;
  std::set<fs::path> folders;
};
Swept& swept() {
  static Swept* s = new Swept;
  return *s;
}

std::atomic<LogLineWriter>& log_line_writer() {
  static std::atomic<LogLineWriter> writer{nullptr};
  return writer;
}

// Every clean-up of leftovers says what it removed; this one happens inside a save, so the log file says it.
void report_stale_temps(const fs::path& target, const StaleTempSweep& stale) {
  const LogLineWriter write = log_line_writer().load();
  if (!write) return;
  write(strprintf("save: removed %zu temporary file(s) that stopped saves of %s left behind (first: %s)",
                  stale.removed, path_text(target).c_str(), path_text(stale.first).c_str()));
}

}  // namespace

fs::path whole_file_temp_pattern(const fs::path& target) {
  // The fault seam's "*/" form, with "/" on Windows too.
  const fs::path::string_type any{fs::path::value_type('*'), fs::path::value_type('/')};
  return fs::path(any + temp_prefix(target).native() + fs::path::string_type(1, fs::path::value_type('*')));
}

std::optional<uint32_t> whole_file_temp_pid(std::string_view name, std::string_view target_name) {
  const std::string prefix = "." + std::string(target_name) + std::string(kTempMark);
  if (!name.starts_with(prefix) || !name.ends_with(kTempEnd)) return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kTempEnd.size());
  // {pid}-{n}-{16 hex}
  const size_t a = middle.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = middle.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view pid = middle.substr(0, a), n = middle.substr(a + 1, b - a - 1),
                         hex = middle.substr(b + 1);
  const std::optional<uint64_t> id = plain_decimal(pid, UINT32_MAX);
  if (!id || *id == 0 || !plain_decimal(n, UINT64_MAX) || hex.size() != 16) return std::nullopt;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

bool unwritten_for(const FileStat& st, std::chrono::seconds quiet) {
  const auto written =
      SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(
                         std::chrono::seconds(st.mtime_sec) + std::chrono::nanoseconds(st.mtime_nsec));
  return system_now() - written >= quiet;
}

bool temp_left_behind(uint32_t pid, const FileStat& st, std::chrono::seconds quiet) {
  return !process_running(pid) && unwritten_for(st, quiet);
}

StaleTempSweep remove_stale_whole_file_temps(const fs::path& target) {
  StaleTempSweep removed;
  const std::optional<std::string> target_name = path_utf8(target.filename());
  if (!target_name) return removed;
  const fs::path folder = folder_of(target);
  auto entries = list_dir(folder);
  if (!entries) return removed;
  std::optional<DirHandle> dir;
  for (const DirEntry& e : *entries) {
    if (e.stat.kind != FileKind::Regular) continue;
    const std::optional<uint32_t> pid = whole_file_temp_pid(e.name, *target_name);
    if (!pid || !temp_left_behind(*pid, e.stat, kWholeFileTempQuiet)) continue;
    if (!dir) {
      auto opened = open_dir_below(folder, {});
      if (!opened) return removed;
      dir = std::move(*opened);
    }
    const fs::path name = path_from_utf8(e.name);
    // Looked at again through the held folder: only the regular file listed goes, never what replaced it.
    auto now = stat_at(*dir, name);
    if (!now || now->kind != FileKind::Regular || !now->same_file(e.stat)) continue;
    if (!temp_left_behind(*pid, *now, kWholeFileTempQuiet)) continue;  // written since it was listed
    if (!remove_at(*dir, name)) continue;
    if (removed.removed++ == 0) removed.first = folder / name;
  }
  return removed;
}

void set_log_line_writer(LogLineWriter writer) {
  log_line_writer().store(writer);
}

SysResult<WholeFileWrite> WholeFileWrite::begin(const fs::path& target, bool owner_only) {
  // A test that fails "open" on the target fails its write, whatever the temporary file is called.
  if (int e = injected_fault("open", target)) return sys_fail(e, "open");
  const fs::path folder = folder_of(target);
  {
    std::unique_lock lock(swept().lock);
    if (swept().folders.insert(folder).second) {
      lock.unlock();
      const StaleTempSweep stale = remove_stale_whole_file_temps(target);
      if (stale.removed > 0) report_stale_temps(target, stale);
    }
  }
  static std::atomic<uint64_t> counter{0};
  const fs::path prefix = temp_prefix(target);
  for (int attempt = 1;; ++attempt) {
    const std::string unique = std::to_string(process_id()) + "-" + std::to_string(counter.fetch_add(1)) +
                               "-" + random_hex16() + std::string(kTempEnd);
    fs::path temp = target.parent_path() / fs::path(prefix.native() + path_from_utf8(unique).native());
    auto file = open_file(temp, owner_only ? OpenMode::CreateExclusivePrivate : OpenMode::CreateExclusive);
    if (!file) {
      if (file.error().code == EEXIST && attempt < kNameAttempts) continue;
      return std::unexpected(file.error());
    }
    WholeFileWrite w;
    auto made = stat_file(*file);
    if (!made) {
      (void)file->close();
      (void)remove_file(temp);  // created exclusively just now: nobody else's file
      return std::unexpected(made.error());
    }
    w.file_ = std::move(*file);
    w.target_ = target;
    w.temp_ = std::move(temp);
    w.made_device_ = made->device;
    w.made_inode_ = made->inode;
    w.open_ = true;
    return w;
  }
}

WholeFileWrite::WholeFileWrite(WholeFileWrite&& o) noexcept
    : file_(std::move(o.file_)),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      made_device_(o.made_device_),
      made_inode_(o.made_inode_),
      open_(o.open_) {
  o.open_ = false;
}

WholeFileWrite& WholeFileWrite::operator=(WholeFileWrite&& o) noexcept {
  if (this != &o) {
    discard();
    file_ = std::move(o.file_);
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    made_device_ = o.made_device_;
    made_inode_ = o.made_inode_;
    open_ = o.open_;
    o.open_ = false;
  }
  return *this;
}

WholeFileWrite::~WholeFileWrite() {
  discard();
}

void WholeFileWrite::discard() {
  if (!open_) return;
  open_ = false;
  (void)file_.close();
  // Only the file made here: whatever another program put at the name since is left alone.
  auto now = stat_path(temp_, false);
  if (now && now->kind == FileKind::Regular && now->device == made_device_ && now->inode == made_inode_)
    (void)remove_file(temp_);
}

SysStatus WholeFileWrite::commit(bool flush) {
  if (!open_) return sys_fail(EBADF, "close");
  SysStatus done;
  if (flush) done = file_.sync();
  if (done) done = file_.close();
  if (done) done = rename_replace(temp_, target_);
  if (!done) {
    discard();
    return done;
  }
  open_ = false;
  return {};
}

SysStatus WholeFileWrite::close(bool flush) {
  if (!open_) return sys_fail(EBADF, "close");
  SysStatus done;
  if (flush) done = file_.sync();
  if (done) done = file_.close();
  return done;
}

SysStatus write_file_atomic(const fs::path& target, std::string_view content, bool flush) {
  auto w = WholeFileWrite::begin(target);
  if (!w) return std::unexpected(w.error());
  if (auto s = w->write(content); !s) return s;
  return w->commit(flush);
}

}  // namespace tarvo::platform
