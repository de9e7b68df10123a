#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/files.hpp"

namespace tarvo::platform {
namespace {

// More names than one search tries; past them the trash is treated as unusable for the file.
constexpr int kMaxTrashNames = 10000;
// Names whose searches are remembered at most; past it every search starts over (slower, never wrong).
constexpr size_t kRememberedTrashNames = 65536;

// Where this process's last search for a free name ended, per trash folder and name: the number of the name
// it took, every name before it taken then. The next file of that name starts after it, so the k-th copy of
// one name does not try the k-1 names before it again. Shared by every thread; the names are still claimed
// exclusively, so one taken meanwhile (by another thread or program) is passed over.
class TrashNameMemory {
 public:
  uint64_t last(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = ended_.find(key);
    return it == ended_.end() ? 0 : it->second;
  }
  void ended_at(const std::string& key, uint64_t n) {
    std::lock_guard lock(mutex_);
    if (n <= 1) {
      ended_.erase(key);
      return;
    }
    if (ended_.size() >= kRememberedTrashNames && !ended_.contains(key)) ended_.clear();
    uint64_t& last = ended_[key];
    last = std::max(last, n);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> ended_;
};

TrashNameMemory& trash_names() {
  static TrashNameMemory* memory = new TrashNameMemory;
  return *memory;
}

std::string trashed_name(const fs::path& name, uint64_t n) {
  return n > 1 ? name.native() + "." + std::to_string(n) : name.native();
}

Error os_error(int err) {
  return Error(errno_text(err));
}

std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The device that holds `p`, or would hold it once created: that of its nearest existing ancestor.
std::optional<dev_t> device_for(fs::path p) {
  for (;;) {
    if (auto st = stat_of(p)) return st->st_dev;
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) return std::nullopt;
    p = parent;
  }
}

// The folder a device is mounted on, found by walking up from a folder on it while the device stays the same.
fs::path mount_top(fs::path dir, dev_t dev) {
  for (;;) {
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return dir;
    auto st = stat_of(parent);
    if (!st || st->st_dev != dev) return dir;
    dir = parent;
  }
}

// A trash folder of our own: created 0700 when missing; must be a real folder (not a link) on `dev`.
bool usable_trash_dir(const fs::path& dir, dev_t dev, bool create) {
  if (create && injected_fault("mkdir", dir) == 0) ::mkdir(dir.c_str(), 0700);
  auto st = lstat_of(dir);
  return st && S_ISDIR(st->st_mode) && st->st_dev == dev;
}

std::optional<fs::path> home_trash() {
  if (auto v = env_nonempty("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v) / "Trash";
  if (auto home = env_nonempty("HOME")) return fs::path(*home) / ".local" / "share" / "Trash";
  return std::nullopt;
}

// Percent-encodes every byte except the unreserved characters and "/", as trash info paths are written.
std::string encode_trash_path(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string deletion_date() {
  time_t t = std::chrono::system_clock::to_time_t(system_now());
  struct tm local;
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

struct TrashChoice {
  fs::path dir;
  fs::path top;  // the mount top the info path is relative to; empty for the home trash (absolute paths)
};

Result<TrashChoice> choose_trash(const fs::path& path, dev_t dev, const fs::path& real_parent) {
  if (injected_fault("trash", path))
    return fail("no usable trash folder on the volume of " + path_text(path));
  if (auto home = home_trash(); home && device_for(*home) == dev) {
    if (auto made = create_dirs(home->parent_path()); !made)
      return fail(made.error().to_error().with_context("creating the trash folder " + path_text(*home)));
    if (usable_trash_dir(*home, dev, true)) return TrashChoice{*home, {}};
    return fail("the trash folder " + path_text(*home) + " is not a usable folder");
  }
  const fs::path top = mount_top(real_parent, dev);
  const std::string uid = std::to_string(::getuid());
  // The shared "$topdir/.Trash" is trusted only when it is a real sticky folder, so other users cannot
  // swap in a link that sends our files somewhere else.
  auto ours = [&](const fs::path& dir) {
    if (!usable_trash_dir(dir, dev, true)) return false;
    auto st = lstat_of(dir);
    return st && st->st_uid == ::getuid();
  };
  if (auto shared = lstat_of(top / ".Trash");
      shared && S_ISDIR(shared->st_mode) && (shared->st_mode & S_ISVTX) && shared->st_dev == dev) {
    if (ours(top / ".Trash" / uid)) return TrashChoice{top / ".Trash" / uid, top};
  }
  if (ours(top / (".Trash-" + uid))) return TrashChoice{top / (".Trash-" + uid), top};
  return fail("no usable trash folder on the volume of " + path_text(path));
}

}  // namespace

std::expected<void, LinkFailure> create_hard_link(const fs::path& target, const fs::path& link) {
  auto made = hard_link(target, link);
  if (made) return {};
  return std::unexpected(LinkFailure{link_error_code(made.error().code), made.error().to_error()});
}

std::expected<void, LinkFailure> create_hard_link_at(const DirHandle& target_dir, const fs::path& target,
                                                     const DirHandle& link_dir, const fs::path& link) {
  auto made = link_at(target_dir, target, link_dir, link);
  if (made) return {};
  return std::unexpected(LinkFailure{link_error_code(made.error().code), made.error().to_error()});
}

bool entry_exists(const fs::path& path) {
  if (injected_fault("lstat", path)) return false;
  return lstat_of(path).has_value();
}

SysResult<EntryIdentity> entry_identity(const fs::path& path) {
  if (int e = injected_fault("lstat", path)) return std::unexpected(SysError{e, "lstat"});
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError{errno, "lstat"});
  EntryIdentity id;
  id.kind = S_ISREG(st.st_mode)   ? EntryKind::Regular
            : S_ISLNK(st.st_mode) ? EntryKind::Symlink
            : S_ISDIR(st.st_mode) ? EntryKind::Directory
                                  : EntryKind::Other;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

const char* entry_kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::Regular:
      return "a regular file";
    case EntryKind::Symlink:
      return "a symbolic link";
    case EntryKind::Directory:
      return "a folder";
    case EntryKind::Other:
      break;
  }
  return "a device or other special file";
}

namespace {

// A file the trash took, with the trash's "files" folder still held and the name it got there.
struct Trashed {
  TrashedFile file;
  DirHandle files_dir;
  std::string name;
};

TrashRefusal refusal(Error error) {
  return TrashRefusal{TrashRefusal::Kind::Failed, std::move(error), {}};
}

// True when `st` is the regular file `checked`, with its size and modification time; the change time is
// compared only where `with_ctime` is set (a rename moves it).
bool is_checked(const struct stat& st, const FileState& checked, bool with_ctime) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != checked.device ||
      static_cast<uint64_t>(st.st_ino) != checked.inode ||
      static_cast<uint64_t>(st.st_size) != checked.size || st.st_mtim.tv_sec != checked.mtime_sec ||
      static_cast<uint32_t>(st.st_mtim.tv_nsec) != checked.mtime_nsec)
    return false;
  return !with_ctime || (st.st_ctim.tv_sec == checked.ctime_sec &&
                         static_cast<uint32_t>(st.st_ctim.tv_nsec) == checked.ctime_nsec);
}

// The trash move of the entry `name` in the folder open as `parent_fd`; `shown` names it in messages and
// `real_parent` is the folder's real path, for the info file. With `checked`, only that file in that state
// is moved (Changed otherwise).
std::expected<Trashed, TrashRefusal> trash_entry(int parent_fd, const fs::path& name, const fs::path& shown,
                                                 const fs::path& real_parent, const FileState* checked) {
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(refusal(os_error(errno).with_context("reading " + path_text(shown))));
  if (name.empty() || name == "." || name == ".." || name.has_parent_path())
    return std::unexpected(
        refusal(Error("cannot move " + path_text(shown) + " to the trash: it does not name a file")));
  if (checked && !is_checked(st, *checked, true))
    return std::unexpected(
        TrashRefusal{TrashRefusal::Kind::Changed,
                     Error(path_text(shown) + " is no longer the file that was checked, as it was checked"),
                     {}});

  auto choice = choose_trash(shown, st.st_dev, real_parent);
  if (!choice) return std::unexpected(refusal(choice.error()));
  const fs::path files = choice->dir / "files";
  const fs::path info = choice->dir / "info";
  const Error unusable("the trash folder " + path_text(choice->dir) +
                       " has no usable files and info folders");
  if (!usable_trash_dir(files, st.st_dev, true) || !usable_trash_dir(info, st.st_dev, true))
    return std::unexpected(refusal(unusable));
  // The trash's own folder is held too, so the file cannot be moved through a link put there meanwhile.
  auto files_dir = open_dir_below(files, {});
  if (!files_dir)
    return std::unexpected(refusal(files_dir.error().to_error().with_context("opening " + path_text(files))));
  auto files_st = stat_dir(*files_dir);
  if (!files_st || files_st->device != static_cast<uint64_t>(st.st_dev))
    return std::unexpected(refusal(unusable));

  fs::path original = real_parent / name;
  std::string info_path =
      choice->top.empty() ? original.native() : original.lexically_relative(choice->top).native();
  const std::string content =
      "[Trash Info]\nPath=" + encode_trash_path(info_path) + "\nDeletionDate=" + deletion_date() + "\n";

  // The plain name first (a trash emptied since gets it again), then on from where the last search of this
  // name ended while that name is still taken; else from "name.2".
  std::string key = choice->dir.native();
  key.push_back('\0');
  key += name.native();
  uint64_t after_plain = 2;
  if (const uint64_t last = trash_names().last(key);
      last > 1 && entry_exists(info / (trashed_name(name, last) + ".trashinfo")))
    after_plain = last + 1;
  uint64_t n = 1;
  for (int tries = 0; tries < kMaxTrashNames; ++tries, n = n == 1 ? after_plain : n + 1) {
    const std::string trashed = trashed_name(name, n);
    fs::path info_file = info / (trashed + ".trashinfo");
    fs::path target = files / trashed;
    // The info file is claimed first and exclusively: it reserves the name against other trash users.
    auto claimed = open_file(info_file, OpenMode::CreateExclusive);
    if (!claimed) {
      if (claimed.error().code == EEXIST) continue;
      return std::unexpected(
          refusal(claimed.error().to_error().with_context("creating " + path_text(info_file))));
    }
    auto written = claimed->write_all(content);
    if (written) written = claimed->close();
    if (!written) {
      remove_file(info_file);
      return std::unexpected(
          refusal(written.error().to_error().with_context("writing " + path_text(info_file))));
    }
    int err = 0;
    if (int e = injected_fault("rename_noreplace", shown) ? injected_fault("rename_noreplace", shown)
                                                          : injected_fault("rename_noreplace", target))
      err = e;
    else {
      const NameChangeScope seam("trash", shown, target);
      if (::renameat2(parent_fd, name.c_str(), static_cast<int>(files_dir->native()), trashed.c_str(),
                      RENAME_NOREPLACE) != 0)
        err = errno;
    }
    if (err == 0) {
      trash_names().ended_at(key, n);
      return Trashed{TrashedFile{choice->dir, target, info_file}, std::move(*files_dir), trashed};
    }
    remove_file(info_file);
    // A stray file under "files" without its info file: leave it alone and take the next name.
    if (err == EEXIST) continue;
    return std::unexpected(
        refusal(os_error(err).with_context("moving " + path_text(shown) + " into " + path_text(files))));
  }
  return std::unexpected(refusal(
      Error("no free name for " + path_text(shown) + " in the trash folder " + path_text(choice->dir))));
}

Result<TrashedFile> unchecked(std::expected<Trashed, TrashRefusal> moved) {
  if (!moved) return fail(std::move(moved.error().error));
  return std::move(moved->file);
}

// The real path of an open folder.
std::optional<fs::path> real_path_of_fd(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

Result<TrashedFile> move_to_trash(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return fail(os_error(errno).with_context("reading " + path_text(path)));
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return fail("cannot move " + path_text(path) + " to the trash: it does not name a file");

  std::error_code ec;
  fs::path parent = fs::absolute(path, ec).parent_path();
  fs::path real_parent = ec ? fs::path() : fs::canonical(parent, ec);
  if (ec || real_parent.empty())
    return fail(os_error(ec.value()).with_context("reading " + path_text(parent)));
  auto dir = open_dir_below(real_parent, {});
  if (!dir) return fail(dir.error().to_error().with_context("reading " + path_text(parent)));
  return unchecked(trash_entry(static_cast<int>(dir->native()), name, path, real_parent, nullptr));
}

Result<TrashedFile> move_to_trash_at(const DirHandle& dir, const fs::path& name) {
  const fs::path shown = dir.path() / name;
  auto real_parent = real_path_of_fd(static_cast<int>(dir.native()));
  if (!real_parent) return fail("reading " + path_text(dir.path()) + ": its real path cannot be read");
  return unchecked(trash_entry(static_cast<int>(dir.native()), name, shown, *real_parent, nullptr));
}

TrashResult move_checked_to_trash_at(const DirHandle& dir, const fs::path& name, const FileState& checked) {
  const fs::path shown = dir.path() / name;
  const int parent_fd = static_cast<int>(dir.native());
  auto real_parent = real_path_of_fd(parent_fd);
  if (!real_parent)
    return std::unexpected(
        refusal(Error("reading " + path_text(dir.path()) + ": its real path cannot be read")));
  auto moved = trash_entry(parent_fd, name, shown, *real_parent, &checked);
  if (!moved) return std::unexpected(std::move(moved.error()));
  // What landed, read through the held trash folder: the rename moved its change time, nothing else.
  struct stat st;
  const int files_fd = static_cast<int>(moved->files_dir.native());
  const bool looked = ::fstatat(files_fd, moved->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (looked && is_checked(st, checked, false)) return std::move(moved->file);
  // The checked file itself, written into while it was moved: it goes back with its new bytes.
  const bool written = looked && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == checked.device &&
                       static_cast<uint64_t>(st.st_ino) == checked.inode;
  // Another file took the name between the last look and the move: it goes back, never over a file saved
  // there since, and the record made for it a moment ago goes.
  int err = 0;
  {
    const NameChangeScope seam("rename_noreplace", moved->file.file, shown);
    if (::renameat2(files_fd, moved->name.c_str(), parent_fd, name.c_str(), RENAME_NOREPLACE) != 0)
      err = errno;
  }
  if (err == 0) {
    (void)remove_file(moved->file.info);
    return std::unexpected(TrashRefusal{
        TrashRefusal::Kind::PutBack,
        Error(written ? path_text(shown) + " was written to while it was being moved to the trash"
                      : "another file was saved at " + path_text(shown) +
                            " while it was being moved to the trash"),
        {},
        written});
  }
  return std::unexpected(TrashRefusal{
      TrashRefusal::Kind::LeftInTrash,
      os_error(err).with_context("moving " + path_text(moved->file.file) + " back to " + path_text(shown)),
      moved->file.file, written});
}

SysStatus restore_from_trash_at(const TrashedFile& trashed, const FileState& moved, const DirHandle& dir,
                                const fs::path& name) {
  const fs::path shown = dir.path() / name;
  auto files_dir = open_dir_below(trashed.file.parent_path(), {});
  if (!files_dir) return std::unexpected(files_dir.error());
  const fs::path entry = trashed.file.filename();
  auto st = state_at(*files_dir, entry);
  if (!st) return std::unexpected(st.error());
  if (st->kind != FileKind::Regular || !st->same_file(moved)) return sys_fail(ESTALE, "rename_noreplace");
  if (auto back = rename_noreplace_at(*files_dir, entry, dir, name); !back) return back;
  (void)remove_file(trashed.info);
  return {};
}

}  // namespace tarvo::platform
