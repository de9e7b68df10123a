// The one interface to operating-system services. Every module reaches files, volumes, clocks, threads and
// the environment through here, so a Windows build only has to supply `windows/` beside `linux/`.
//
// Errors of the low-level file calls come back as `SysError` (the errno value and the operation) so that a
// caller can both map the code (hard links turn errno values into Windows error codes) and word its own
// message with the system text as the cause (`to_error()`).
//
// Fault injection: tests run as root, so permissions cannot make a call fail. Every wrapper in this file
// first asks `injected_fault(op, path)`; a test arms a fault with `FaultGuard` and the wrapper fails with
// that errno before touching the file system. To add an operation of your own:
//   1. pick a short lower-case name ("list_dir", "eject") and add it to the list below;
//   2. at the top of your wrapper write
//        if (int e = injected_fault("list_dir", p)) return std::unexpected(SysError{e, "list_dir"});
//   3. in a test: `platform::FaultGuard f("list_dir", dir, EIO);` (an empty path fails every path).
// A fault matches the path the caller passed (for rename and link, either of the two paths).
// Operation names in use: open, read, write, fsync, close, stat, rename, rename_noreplace, unlink, mkdir,
// link, spawn, random, sync_dir, browser, create_dir, list_dir (directory listings), copy, remove_tree,
// canonical, exchange, write_short (a write that stores the first half of its bytes and then fails, as
// one does when the disk fills up), access.
// A fault path of the form "*/name" matches every path whose last component is `name`, for files whose
// folder a test cannot know in advance; "*/prefix*" matches every last component that begins with `prefix`,
// for names made unique at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"

namespace tarvo::platform {

// ---- errors of system calls ----

// One failed system call: the errno value and the operation name it came from.
struct SysError {
  int code = 0;
  std::string op;
  // The C library's wording of `code` ("No such file or directory"), as an error layer.
  Error to_error() const;
};
template <class T>
using SysResult = std::expected<T, SysError>;
using SysStatus = std::expected<void, SysError>;

// ---- fault injection (tests) ----

// The errno value an armed fault gives for `op` on `path`, or 0 when none matches. An armed fault with an
// empty path matches every path. Costs one atomic load when nothing is armed.
int injected_fault(std::string_view op, const fs::path& path);

// True when any fault is armed: a hot path that would have to build a path only to ask injected_fault asks
// this first.
bool faults_armed();

// The failure of a system call `op` with the errno value `code`, as the platform's functions return it.
inline std::unexpected<SysError> sys_fail(int code, const char* op) {
  return std::unexpected(SysError{code, op});
}

// The armed fault for `op` on either of two paths (a rename or a link names two), or 0.
inline int fault_either(std::string_view op, const fs::path& a, const fs::path& b) {
  if (int e = injected_fault(op, a)) return e;
  return injected_fault(op, b);
}

// Arms a fault for its own lifetime: `op` on `path` (or on any path when `path` is empty) fails with `err`.
// `times` limits how many calls fail (-1: every call while armed). Faults are process-wide.
class FaultGuard {
 public:
  FaultGuard(std::string op, fs::path path, int err, int times = -1);
  ~FaultGuard();
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  // How many calls this fault has failed so far.
  int hits() const;

 private:
  uint64_t id_;
};

// ---- name-change seam (tests) ----

// One side of a call that adds, moves or removes a name: a rename (either kind), an exchange of two names, a
// new hard link, a removal, or the move into the trash. `op` is the call's fault-seam name ("rename",
// "rename_noreplace", "exchange", "link", "unlink", "trash"), `from` and `to` the paths it names (`to` empty
// where it names one), `after` false just before the system call and true just after it, whether it worked
// or not.
struct NameChange {
  std::string_view op;
  const fs::path& from;
  const fs::path& to;
  bool after = false;
};

// Runs `hook` on both sides of every name change of any thread while it lives: a test puts another
// program's save at that very moment. Calls the hook itself makes on its thread do not reach it again. One
// hook at a time.
class NameChangeHook {
 public:
  explicit NameChangeHook(std::function<void(const NameChange&)> hook);
  ~NameChangeHook();
  NameChangeHook(const NameChangeHook&) = delete;
  NameChangeHook& operator=(const NameChangeHook&) = delete;
};

// True when a hook is set (one atomic load): a wrapper that would build paths only for the hook asks first.
bool name_change_hooked();
// Runs the hook, when one is set, for one side of a name change.
void name_change_point(std::string_view op, const fs::path& from, const fs::path& to, bool after);

// Both sides of one name change around a wrapper's system call. The paths are kept by value, and only while
// a hook is set: callers pass paths built for the call, which are gone by the time the scope ends.
class NameChangeScope {
 public:
  NameChangeScope(std::string_view op, const fs::path& from, const fs::path& to = {})
      : op_(op), armed_(name_change_hooked()) {
    if (!armed_) return;
    // Callers often build the paths in the same expression: they are kept for the side after the call.
    from_ = from;
    to_ = to;
    name_change_point(op_, from_, to_, false);
  }
  ~NameChangeScope() {
    if (armed_) name_change_point(op_, from_, to_, true);
  }
  NameChangeScope(const NameChangeScope&) = delete;
  NameChangeScope& operator=(const NameChangeScope&) = delete;

 private:
  std::string_view op_;
  bool armed_;
  fs::path from_;
  fs::path to_;
};

// ---- clocks ----

using SystemTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Wall clock and monotonic clock behind one interface so tests can set the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime system_now() const = 0;
  virtual MonoTime mono_now() const = 0;
};

// The clocks of the machine.
class RealClock final : public Clock {
 public:
  SystemTime system_now() const override;
  MonoTime mono_now() const override;
};

// A clock that stands still until told otherwise; for tests.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime sys = SystemTime{}, MonoTime mono = MonoTime{}) : sys_(sys), mono_(mono) {}
  SystemTime system_now() const override { return sys_; }
  MonoTime mono_now() const override { return mono_; }
  void set_system(SystemTime t) { sys_ = t; }
  void advance(std::chrono::nanoseconds d) {
    sys_ += std::chrono::duration_cast<SystemTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }

 private:
  SystemTime sys_;
  MonoTime mono_;
};

// The process clock: the real one unless a `ClockOverride` is alive.
const Clock& clock();
SystemTime system_now();
MonoTime mono_now();
// Whole Unix seconds of a wall-clock time; 0 before 1970.
uint64_t unix_seconds(SystemTime t);

// Replaces the process clock for its lifetime (tests). Overrides nest; end them in reverse order.
class ClockOverride {
 public:
  explicit ClockOverride(const Clock& c);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  const Clock* previous_;
};

// The wait of a call that tries again after a transient failure: a sleep of `wait`, unless a
// `RetryPauseOverride` is alive.
void pause_before_retry(std::chrono::milliseconds wait);

// Replaces the wait between attempts for its lifetime (tests), so that a test decides what changes between
// two attempts instead of racing them. Overrides nest; end them in reverse order.
class RetryPauseOverride {
 public:
  explicit RetryPauseOverride(std::function<void(std::chrono::milliseconds)> pause);
  ~RetryPauseOverride();
  RetryPauseOverride(const RetryPauseOverride&) = delete;
  RetryPauseOverride& operator=(const RetryPauseOverride&) = delete;

 private:
  std::function<void(std::chrono::milliseconds)> previous_;
};

// ---- process, environment, folders ----

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name);
// True when an environment variable is set, with any value, an empty one included.
bool env_present(const char* name);
// The running executable's path; nothing when it cannot be read.
std::optional<fs::path> executable_path();
// The folder of the running executable; nothing when its path cannot be read or has no folder.
std::optional<fs::path> executable_dir();
// The local application-data folder: LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share (nothing when
// none of them can be named). Creates nothing.
std::optional<fs::path> local_app_data_dir();
// The system temporary folder (never fails: "/tmp" as the last choice).
fs::path temp_dir();
uint32_t process_id();
// Whether a process with this id is running now (one of another user counts).
bool process_running(uint32_t pid);
// When the running process with this id started, in Unix seconds rounded down (Linux: its start after boot
// added to the boot's time, which is itself rounded down to a second). Nothing when no such process runs or
// its start cannot be read (a process the system hides from this user, for one).
std::optional<uint64_t> process_start_seconds(uint32_t pid);
// Whether the process runs with the administrator's rights (root on Linux; never on Windows, where the
// eject needs no such choice).
bool running_as_root();
// The name of the operating system this build runs on: "linux" here, "windows" in a Windows build.
const char* os_name();
// Fills `out` with bytes from the system's random generator; fails only when the generator is unavailable.
SysStatus random_bytes(std::span<uint8_t> out);

// Starts `body` on a detached thread with a 2 MiB stack. Anything the body throws is caught and dropped, so
// a job can never take the process down. Fails when the thread cannot be created.
SysStatus spawn_detached(std::function<void()> body);

// ---- files ----

enum class OpenMode : uint8_t {
  Read,                    // existing file, read only
  CreateExclusive,         // new file, fails with EEXIST when anything is at the path
  CreateTruncate,          // created or emptied, write only
  Append,                  // created when missing, every write goes to the end; a link there is refused
  CreatePrivate,           // created or emptied, write only; a new file is readable by its owner alone
  CreateExclusivePrivate,  // CreateExclusive, and readable by its owner alone
};

class DirHandle;
struct FileId;

// An owned file descriptor; closed when destroyed.
class File {
 public:
  File() = default;
  explicit File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // The file's length when it was opened for reading (0 for other modes).
  uint64_t size_at_open() const { return size_at_open_; }
  // Writes every byte (retrying short writes).
  SysStatus write_all(std::string_view bytes);
  // Reads up to out.size() bytes at `offset`; 0 at end of file.
  SysResult<size_t> read_at(uint64_t offset, std::span<char> out);
  // Flushes the file's data and metadata to the device.
  SysStatus sync();
  // Closes now and reports a failed close (a plain destruction ignores it).
  SysStatus close();

 private:
  int fd_ = -1;
  fs::path path_;
  uint64_t size_at_open_ = 0;

  friend SysResult<File> open_file(const fs::path& path, OpenMode mode);
  friend SysResult<File> open_listed_at(const DirHandle& dir, const char* name, const FileId& listed);
  friend SysResult<File> open_read_at(const DirHandle& dir, const fs::path& name);
};

SysResult<File> open_file(const fs::path& path, OpenMode mode);
// Takes a hold on the open `file` that no other open of the same file can take while this one is open: a
// run holds its own journal so that another window can tell a live run's journal from one whose run has
// ended. Readers and writers of the file's bytes are not stopped by it, and a process lets go of its holds
// however it ends. True when taken; false when another open of the file holds it.
SysResult<bool> hold_file(const File& file);
// The whole content of a file.
SysResult<std::string> read_file(const fs::path& path);
// Size in bytes of the file at `path` (following links).
SysResult<uint64_t> file_size_of(const fs::path& path);
// Moves `from` to `to`, replacing a file at `to`. On Windows a file that another program holds open (a
// reader of the old document, a virus scanner or search indexer looking at either file) cannot be replaced
// while it is held; such holds are short, so the move is tried again for about a second and a half, pausing
// through `pause_before_retry`, before the failure is reported.
SysStatus rename_replace(const fs::path& from, const fs::path& to);
// Moves `from` to `to`; fails with EEXIST when anything is at `to`, and never replaces it.
SysStatus rename_noreplace(const fs::path& from, const fs::path& to);
// Removes a file (not a folder).
SysStatus remove_file(const fs::path& path);
// Creates a folder and its missing parents; an existing folder is fine, a file in the way is ENOTDIR/EEXIST.
SysStatus create_dirs(const fs::path& path);
// Creates a folder and its missing parents, each new one private to the user (0700 on Linux); a folder
// that exists keeps its mode. The folder itself must then be a real folder (not a link) owned by the user.
// Fails with EPERM when it belongs to another user (someone else made it first), ENOTDIR when something
// else is in the way. On Windows the per-user data folders are private already: create_dirs.
SysStatus create_private_dirs(const fs::path& path);
// Creates one folder private to the user (no parents); fails with EEXIST when anything is at the path.
SysStatus create_private_dir(const fs::path& path);
// Whether a folder found by a search may be trusted with the user's files: on Linux it (and a link that
// leads to it) belongs to the user or to root, and others cannot write into it. Always true on Windows.
bool folder_trusted(const fs::path& path);
// Whether this user may keep a file of its own at `file`: its folder can be written by the user and the file
// is missing or a regular file (not a link) that belongs to the user, so nothing another user wrote there is
// taken for ours. On Windows: the file can be opened for appending. Fault seam "access" gives false.
bool own_file_writable(const fs::path& file);
// Makes `to` a hard link to `from`.
SysStatus hard_link(const fs::path& from, const fs::path& to);
// Flushes a folder's entries (names created, renamed or removed in it) to the device.
SysStatus sync_dir(const fs::path& folder);

// One of the program's own files (checkpoint, catalogue, settings, usage, hash cache, receipt, bundle file)
// written whole. The bytes go to a temporary file in the target's folder named
// ".{target name}.tarvo-{pid}-{n}-{16 hex}.tmp": unique to the process and the call, and created exclusively
// without following a link, so neither a second writer of the same file nor a link put at a name known in
// advance is ever written through. `commit` renames it over the target. A write that is not committed (a
// failed step, an early return) removes its temporary file when destroyed, and only while that name is
// still the file it created. Fault seams: "open" on the target or the temporary path, then those of `File`
// and "rename".
class WholeFileWrite {
 public:
  // Creates the temporary file; `owner_only` makes it readable by its owner alone. The first write of a
  // process into a folder also removes that target's temporaries left by processes that are gone.
  static SysResult<WholeFileWrite> begin(const fs::path& target, bool owner_only = false);
  WholeFileWrite(WholeFileWrite&& o) noexcept;
  WholeFileWrite& operator=(WholeFileWrite&& o) noexcept;
  ~WholeFileWrite();
  WholeFileWrite(const WholeFileWrite&) = delete;
  WholeFileWrite& operator=(const WholeFileWrite&) = delete;

  SysStatus write(std::string_view bytes) { return file_.write_all(bytes); }
  File& file() { return file_; }
  // Forces the bytes to the device when `flush` is set, closes the file and renames it over the target.
  // On failure the temporary file is removed and the target is as it was.
  SysStatus commit(bool flush);
  // Forces the bytes to the device when `flush` is set and closes the file, for a caller that gives the
  // temporary file its final name itself (a rename that never replaces). Whatever is still at the
  // temporary name and is the file made here is removed when this is destroyed.
  SysStatus close(bool flush);
  const fs::path& temp_path() const { return temp_; }
  const fs::path& target() const { return target_; }

 private:
  WholeFileWrite() = default;
  void discard();

  File file_;
  fs::path target_;
  fs::path temp_;
  uint64_t made_device_ = 0;  // the temporary file's identity, checked before it is removed
  uint64_t made_inode_ = 0;
  bool open_ = false;
};

// `content` written whole to `target` through a `WholeFileWrite`: the temporary file removed when any step
// fails, the target replaced only by the complete new file.
SysStatus write_file_atomic(const fs::path& target, std::string_view content, bool flush);
// The fault-seam path that matches every temporary file of `target`'s whole-file writes (for tests).
fs::path whole_file_temp_pattern(const fs::path& target);
// Whether `name` is a temporary file name of `target_name`'s whole-file writes, and the process id in it.
std::optional<uint32_t> whole_file_temp_pid(std::string_view name, std::string_view target_name);
struct FileStat;
// Whether a temporary file of ours whose name carries process `pid` and whose metadata is `st` was left
// behind: its process is not running here and nothing has written it for `quiet` by the process clock. A
// writer in another PID namespace (a sandboxed or containerised run sharing the folder) looks gone from
// here while it still writes, so the missing process alone is never enough; a time stamp ahead of the clock
// counts as just written.
bool temp_left_behind(uint32_t pid, const FileStat& st, std::chrono::seconds quiet);
// Whether nothing has written the file whose metadata is `st` for `quiet` by the process clock; a time stamp
// ahead of the clock counts as just written.
bool unwritten_for(const FileStat& st, std::chrono::seconds quiet);
// How long a whole-file write's temporary must have gone unwritten before a sweep takes it for a leftover.
// Every whole-file write writes its bytes and renames them within seconds (the largest, a hash cache or
// catalogue of a few hundred MB, well within a minute even on a slow disk), so ten minutes is far beyond any
// live write and still clears a killed write's leftover on a later day's first save.
inline constexpr std::chrono::seconds kWholeFileTempQuiet{600};
// What one clean-up of left-behind temporary files removed: how many, and the first of them.
struct StaleTempSweep {
  size_t removed = 0;
  fs::path first;
};
// Removes the temporary files of `target`'s whole-file writes in its folder that were left behind
// (`temp_left_behind` with `kWholeFileTempQuiet`): regular files of exactly that name form, never a link or a
// file of any other name. Gives how many were removed and the first, in name order. A whole-file write runs
// it once per folder and process, and says in the log file what it removed.
StaleTempSweep remove_stale_whole_file_temps(const fs::path& target);
// Where this layer's own clean-ups report what they removed: one line of the log file each. The log file's
// writer sets it, so that this layer needs nothing above it; until then nothing is said.
using LogLineWriter = void (*)(std::string_view line);
void set_log_line_writer(LogLineWriter writer);
// Creates one folder (no parents); fails with EEXIST when anything, even a dangling link, is at the path.
SysStatus create_dir(const fs::path& path);
// What a path names, links followed.
enum class PathKind : uint8_t { Regular, Directory, Other };
// The kind of what `path` names after following links; fails when nothing can be looked up there.
SysResult<PathKind> path_kind(const fs::path& path);
// Copies the content of `from` (a link is followed) into the new file `to`; fails when anything is at `to`.
// A partly written `to` is removed again.
SysStatus copy_file_new(const fs::path& from, const fs::path& to);
// Removes `path` and, when it is a real folder, everything below it; links are removed, never followed.
SysStatus remove_tree(const fs::path& path);
// The absolute path with every link, "." and ".." resolved; fails when the path does not exist.
SysResult<fs::path> canonical_path(const fs::path& path);

// ---- metadata and listing ----

// What an entry is by its metadata.
enum class FileKind : uint8_t { Regular, Symlink, Directory, Other };

// The metadata of one file-system entry. On Windows `device` is the volume serial number, `inode` the file
// index, and a reparse point (a link or a junction) counts as a link.
struct FileStat {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;  // bytes of a regular file
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  bool same_file(const FileStat& o) const { return device == o.device && inode == o.inode; }
};

// The metadata of the entry at `path`, following a final link when `follow_links` is set. No fault seam:
// callers that need one ask `injected_fault` themselves.
SysResult<FileStat> stat_path(const fs::path& path, bool follow_links);
// The metadata of an open file.
SysResult<FileStat> stat_file(const File& file);
// Tells the system that `file` will be read once from start to end.
void advise_sequential(const File& file);

// Which file an entry is: its device and inode (on Windows the volume serial number and file index).
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// One entry of a folder listing.
struct DirEntry {
  std::string name;          // UTF-8 on Windows, the name's bytes on Linux
  FileStat stat;             // links not followed
  bool mount_point = false;  // a folder of another volume mounted here (never a volume of its own root)
  // True only for a real folder, never for a link to one.
  bool is_dir() const { return stat.kind == FileKind::Directory; }
};

// Every entry of `folder` except "." and "..", sorted by name bytes, read through one handle on the folder
// (Linux: openat + getdents64 with a 256 KiB buffer, fstatat per entry; Windows: the id-both-directory
// information classes). The folder itself is opened without following a link, so a folder swapped for a
// link is refused. Fault names: "list_dir" for the whole listing, "open" when opening, "read" for each
// batch of entries.
SysResult<std::vector<DirEntry>> list_dir(const fs::path& folder);
// The same listing into the first n elements of `entries` (n is returned), reusing their storage: a walk
// that keeps one list for all its folders allocates almost nothing per folder. Elements past n are left
// over from earlier listings; the list only grows.
SysResult<size_t> list_dir_reusing(const fs::path& folder, std::vector<DirEntry>& entries);

// ---- folders held by handle ----

// A folder held open by handle, reached from a root without following a link at any step below it. Acting
// on names relative to it never goes through a link swapped in for one of the folders on the way, and the
// folder stays the one that was opened even when a path to it changes meanwhile. On Windows every folder of
// the chain is held open without delete sharing, so none of them can be renamed or replaced while held.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&& o) noexcept;
  DirHandle& operator=(DirHandle&& o) noexcept;
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  bool is_open() const { return native_ != -1; }
  // The descriptor (Linux) or HANDLE (Windows) of the folder itself.
  intptr_t native() const { return native_; }
  // The path by which the folder was reached (root joined with the relative path), for messages and for
  // the fault seam.
  const fs::path& path() const { return path_; }

 private:
  intptr_t native_ = -1;
  fs::path path_;
  std::vector<intptr_t> held_;  // Windows: the folders above it, held so they cannot be renamed

  friend SysResult<DirHandle> open_dir_below(const fs::path& root, const fs::path& relative);
  friend SysResult<DirHandle> make_dirs_below(const fs::path& root, const fs::path& relative);
  void reset();
};

// Opens `root` (a link there is followed: the user chose it), then each component of `relative` without
// following a link. Fails with ELOOP when a component is a link, ENOTDIR when it is not a folder, EINVAL when
// `relative` is absolute or holds "..". Fault seam: "open" on the path of each folder opened.
SysResult<DirHandle> open_dir_below(const fs::path& root, const fs::path& relative);
// As `open_dir_below`, creating each missing folder of `relative` on the way (an existing entry that is a
// link or not a folder fails as there). Fault seam: "mkdir" on root joined with `relative`, then as
// `open_dir_below`.
SysResult<DirHandle> make_dirs_below(const fs::path& root, const fs::path& relative);
// The identity and kind of the folder a handle holds.
SysResult<FileStat> stat_dir(const DirHandle& dir);
// What tells the volume that holds the folder apart from every other, as text, and stays the same when the
// volume is unplugged and plugged in again or the machine restarts, where the system gives such a thing (a
// device number may not: a disk plugged in again can get another one). Windows: the volume serial number,
// "serial:{8 upper-case hex digits}". Linux: the file system's UUID as udev names its block device,
// "uuid:{letters, digits, '-' and '_'}"; else the file system's own id, "fsid:{16 lower-case hex digits}"
// (from the UUID on ext4 and btrfs; some file systems derive it from the device); else, for a file system
// that has neither, the device number, "dev:{major}:{minor}". Fault seam: an armed "volume" fault on the
// folder's path makes it report "fault:{errno}", as another volume would (a form no journal reader takes).
SysResult<std::string> volume_id(const DirHandle& dir);
// The metadata of the entry `name` in `dir`, never following a link. Fault seam: "lstat".
SysResult<FileStat> stat_at(const DirHandle& dir, const fs::path& name);
// Whether the entry `name` in `dir` (a link not followed) belongs to the user running the program (on
// Windows: its owner is the user or the default owner of what the user creates). False when that cannot be
// read. Fault seam: an armed "owner" fault makes it false, as another user's file would.
bool owned_by_user_at(const DirHandle& dir, const fs::path& name);
// Opens `name` in `dir` for reading; a link there is refused (ELOOP), anything but a regular file fails with
// EINVAL. The file's size_at_open is its length at opening. Fault seam: "open".
SysResult<File> open_read_at(const DirHandle& dir, const fs::path& name);
// Opens the file `name` (one name, zero-terminated) in `dir` for reading, for a caller that listed it
// before: a link there is refused (ELOOP), anything but a regular file fails with EINVAL, and a file that is
// not `listed` any more (another file put in its place since it was listed) fails with ESTALE, so its bytes
// are never taken for the listed file's. The length at opening comes from the same fstat. On Windows the
// identity is not compared (links are still refused). Fault seam: "open" on the folder's path joined with
// `name`.
SysResult<File> open_listed_at(const DirHandle& dir, const char* name, const FileId& listed);
// Creates the new file `name` in `dir` for writing; fails with EEXIST when anything, a link too, is there.
// Fault seam: "open".
SysResult<File> create_exclusive_at(const DirHandle& dir, const fs::path& name);
// Makes `to` in `to_dir` a new hard link to the file `from` in `from_dir`; never replaces anything and never
// follows a link at `from`. Fault seam: "link".
SysStatus link_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                  const fs::path& to);
// Moves `from` in `from_dir` to `to` in `to_dir`; fails with EEXIST when anything is at `to`. Volumes
// without such a rename fail with EINVAL or ENOSYS. Fault seam: "rename_noreplace".
SysStatus rename_noreplace_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                              const fs::path& to);
// Moves `from` in `from_dir` to `to` in `to_dir`, replacing what is at `to`. Fault seam: "rename".
SysStatus rename_replace_at(const DirHandle& from_dir, const fs::path& from, const DirHandle& to_dir,
                            const fs::path& to);
// Removes the file (or link) `name` in `dir`. Fault seam: "unlink".
SysStatus remove_at(const DirHandle& dir, const fs::path& name);
// Swaps the entries `a` and `b` of `dir` in one step (Linux: renameat2 with RENAME_EXCHANGE), so neither
// name is missing at any moment. Fails with EINVAL, ENOSYS or EOPNOTSUPP where the volume or the system has
// no such swap (always on Windows). Fault seam: "exchange".
SysStatus exchange_at(const DirHandle& dir, const fs::path& a, const fs::path& b);
// Appends `lines` (whole lines, each ending with a line feed) to the file `name` in `dir`, creating it when
// it is missing; a link there is refused (ELOOP), anything but a regular file fails with EINVAL. When the
// file does not end with a line feed (an earlier writer was cut off) a line feed is put first, so the lines
// start fresh. Flushed to the device when `sync` is set. A failed write or flush cuts the file back to its
// earlier length: no part of `lines` is left behind. Fault seams: "open", then those of a file's writes.
SysStatus append_lines_at(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync);
// The same, only into the file `only` (device and inode) while it has no other name: nothing is created,
// `name` gone or holding another file fails with ENOENT, and that file with a second name with EMLINK,
// untouched. For a file read and judged before, so the lines never reach whatever took its name or a file
// it shares with another path since.
SysStatus append_lines_to_at(const DirHandle& dir, const fs::path& name, std::string_view lines, bool sync,
                             const FileId& only);

// ---- volumes and drive letters ----

enum class VolumeKind : uint8_t { Removable = 0, Fixed = 1, Network = 2, Optical = 3, Other = 4 };
// "removable", "fixed", "network", "optical", "other".
const char* volume_kind_text(VolumeKind k);

// One mounted volume with a drive letter.
struct VolumeInfo {
  std::string root;     // the folder the volume is mounted on ("/", "/media/usb")
  std::string label;    // empty when the volume has none
  std::string fs;       // file-system type ("ext4", "nfs4", "fuse.gocryptfs")
  uint64_t total = 0;   // capacity in bytes; 0 when it cannot be read (no media)
  uint64_t free = 0;    // free bytes on the whole volume; 0 when it cannot be read
  char letter = 'C';    // upper-case ASCII letter
  uint32_t serial = 0;  // from the file system's UUID; 0 when unknown
  VolumeKind kind = VolumeKind::Other;
};

// One line of /proc/self/mountinfo, with the escapes of the mount point and source decoded.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::string root;  // the folder of the file system mounted there ("/" unless a bind mount)
  uint32_t major = 0;
  uint32_t minor = 0;
};

// The entries of a mountinfo text in its order; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// True when a mount gets a drive letter of its own: block devices, network and FUSE file systems, not kernel
// or memory file systems, container overlays or package images.
bool mount_gets_letter(const MountEntry& m);

// The kind of a mounted volume: network file systems are Network; a block device is Optical, Removable
// (its disk's sysfs "removable" flag), Other (RAM disks) or Fixed; anything else (FUSE vaults, "/") Fixed.
VolumeKind mount_kind(const MountEntry& m);
// A 32-bit volume serial from a udev file-system id: the last 8 hex digits of FAT and NTFS ids (as Windows
// shows them), the first 8 of a 128-bit UUID; 0 when it holds no hex digits.
uint32_t serial_from_uuid(std::string_view uuid);

// The letter of each mount point, given once and kept for the life of the table.
class DriveTable {
 public:
  explicit DriveTable(char system_letter = 'C');
  // Takes the current mounts: "/" has the system letter; every new eligible mount point gets the lowest free
  // letter from D on, new ones in mount-point byte order. Letters of mounts that vanished stay reserved.
  void update(const std::vector<MountEntry>& mounts);
  // The letter of the volume that holds `path` (by whole components of its text). A memory file system
  // (tmpfs) is a volume apart from the disk under it: it gets the next free letter the first time a path on
  // it is asked about, and stays out of `drives()`. Any other mount without a letter counts as part of the
  // longest lettered mount point that holds it.
  std::optional<char> letter_of(const fs::path& path);
  struct Drive {
    char letter;
    MountEntry mount;
  };
  // The lettered mounts present at the last update, sorted by letter.
  std::vector<Drive> drives() const;

 private:
  char system_letter_;
  std::optional<char> free_letter() const;
  std::vector<std::pair<std::string, char>> assigned_;  // mount point -> letter, never shrinks
  std::vector<Drive> present_;
  std::vector<MountEntry> live_;  // every mount of the last update, the last one per mount point
};

// The folder a user adds to take in a whole volume: its mount point here ("E:\\" in a Windows build).
fs::path volume_root_path(const VolumeInfo& volume);

// The mounted volumes with letters, sorted by letter; empty when the mount table cannot be read.
std::vector<VolumeInfo> list_volumes();
// The upper-case drive letter of the volume holding `path` (which need not exist), or none. Links in the
// longest existing part of the path are resolved first, so a folder linked to another drive answers with
// that drive's letter.
std::optional<char> volume_root_of(const fs::path& path);
// The folders something is mounted on, every file system included (the test text when one is set); empty
// when the mount table cannot be read.
std::vector<std::string> mount_points();
// The letter of the system drive: SystemDrive's first character (upper-cased), C when unset or empty.
char system_drive_letter();

// For tests: the process drive table reads `mountinfo` instead of /proc/self/mountinfo and starts afresh.
class MountinfoOverride {
 public:
  explicit MountinfoOverride(std::string mountinfo);
  ~MountinfoOverride();
  // Replaces the text (a later mount or unmount); letters already given are kept.
  void set(std::string mountinfo);
  MountinfoOverride(const MountinfoOverride&) = delete;
  MountinfoOverride& operator=(const MountinfoOverride&) = delete;
};

}  // namespace tarvo::platform
