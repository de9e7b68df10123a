// Finding the undo journals of this user's in a record folder: only such a journal may say which files a
// stopped run of ours made, and so which files a later run may remove.

#include <charconv>
#include <optional>
#include <span>
#include <string>

#include "journal/journal.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

// The content of the file `name` of a held folder, read only while it is the very entry `listed` (a regular
// file, not a link): the whole of it, or with `first_line` only as far as its first line feed (and no more
// than `kFirstLineMax` bytes of it).
constexpr size_t kFirstLineMax = 256 * 1024;
std::optional<std::string> read_listed(const platform::DirHandle& dir, const std::string& name,
                                       const platform::FileStat& listed, bool first_line, bool& second_name) {
  auto file = platform::open_read_at(dir, path_from_utf8(name));
  if (!file) return std::nullopt;
  auto opened = platform::stat_file(*file);
  if (!opened || !opened->same_file(listed)) return std::nullopt;
  // A listing on Windows does not count a file's names; the open file does.
  if (opened->links != 1) {
    second_name = true;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  // A journal's first line is one record of a few paths: a few KiB at most.
  const size_t step = first_line ? 4096 : sizeof buf;
  for (;;) {
    auto n = file->read_at(out.size(), std::span<char>(buf, step));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    const size_t from = out.size();
    out.append(buf, *n);
    if (first_line && (out.find('\n', from) != std::string::npos || out.size() >= kFirstLineMax)) break;
  }
  return out;
}

// The Unix seconds a journal's name says it was created in, by the clock of the run that created it.
std::optional<uint64_t> journal_created_seconds(std::string_view name) {
  constexpr std::string_view start = "undo-", end = ".jsonl";
  if (!name.starts_with(start)) return std::nullopt;
  name.remove_prefix(start.size());
  uint64_t seconds = 0;
  const auto [stop, ec] = std::from_chars(name.data(), name.data() + name.size(), seconds);
  if (ec != std::errc() || stop == name.data()) return std::nullopt;
  const std::string_view rest(stop, static_cast<size_t>(name.data() + name.size() - stop));
  if (rest != end && !rest.starts_with('-')) return std::nullopt;
  return seconds;
}

// Both times are whole seconds rounded down, and a Linux process's start is counted from a boot time that
// is itself rounded: a process that started this little after its journal's second may still have made it.
constexpr uint64_t kStartSlackSeconds = 2;

}  // namespace

bool stopped_run_may_be_going(uint32_t pid, std::string_view journal_name) {
  if (!platform::process_running(pid)) return false;
  const std::optional<uint64_t> created = journal_created_seconds(journal_name);
  const std::optional<uint64_t> started = platform::process_start_seconds(pid);
  return !created || !started || *started <= *created + kStartSlackSeconds;
}

void for_each_own_journal(const fs::path& records, std::string_view needle, const JournalVisit& each,
                          const std::function<void(const fs::path& journal)>& not_own, NeedleIn where) {
  if (!records.has_filename() || !check_real_record_folder(records)) return;
  const fs::path parent = records.parent_path().empty() ? fs::path(".") : records.parent_path();
  auto held = platform::open_dir_below(parent, records.filename());
  if (!held) return;
  auto folder = std::make_shared<const platform::DirHandle>(std::move(*held));
  auto entries = platform::list_dir(records);
  auto held_id = platform::stat_dir(*folder);
  auto listed_id = platform::stat_path(records, false);
  // The listing must be of the held folder itself, not of whatever now answers to its path.
  if (!entries || !held_id || !listed_id || !listed_id->same_file(*held_id)) return;
  for (const platform::DirEntry& e : *entries) {
    if (!e.name.starts_with("undo-") || !e.name.ends_with(".jsonl")) continue;
    const fs::path journal = records / path_from_utf8(e.name);
    // Only a journal of this user's runs may say which files are ours: one someone else put in a shared
    // folder, or a link to any file, directs nothing.
    if (e.stat.kind != platform::FileKind::Regular || e.stat.links != 1 ||
        !platform::owned_by_user_at(*folder, path_from_utf8(e.name))) {
      if (not_own) not_own(journal);
      continue;
    }
    bool second_name = false;
    auto other_name = [&] {
      if (second_name && not_own) not_own(journal);
      return second_name;
    };
    if (where == NeedleIn::FirstLine) {
      // Only the start is read of a journal whose first line does not show what is looked for.
      auto start = read_listed(*folder, e.name, e.stat, true, second_name);
      if (other_name()) continue;
      if (!start || start->substr(0, start->find('\n')).find(needle) == std::string::npos) continue;
    }
    auto text = read_listed(*folder, e.name, e.stat, false, second_name);
    if (other_name()) continue;
    // Most journals hold nothing the caller looks for: a plain search spares reading them record by record.
    if (!text || text->find(needle) == std::string::npos) continue;
    each(journal, *text, folder, platform::FileId{e.stat.device, e.stat.inode});
  }
}

}  // namespace tarvo
