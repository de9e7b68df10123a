#include "journal/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>
#include <type_traits>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr int kMaxJournalNames = 1000;

struct RecordWriter {
  json::Writer w{json::Style::Compact};
  // The exact bytes of paths without exact text, written after the record's own keys.
  std::vector<std::pair<std::string, std::string>> exact;
  // What a reservation adds, written after those.
  std::vector<std::pair<std::string, std::string>> tail;

  void text(std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  }
  void path(std::string_view key, const fs::path& p) {
    if (std::optional<std::string> s = path_utf8(p)) {
      text(key, *s);
      return;
    }
    text(key, path_text(p));
    exact.emplace_back(std::string(key) + "_bytes", exact_path_hex(p));
  }
  void operator()(const UndoRecord::Relink& r) {
    text("op", "relink");
    path("path", r.path);
    path("target", r.target);
    text("hash", r.hash);
    if (r.pid == 0) return;
    tail.emplace_back("pid", std::to_string(r.pid));
    tail.emplace_back("link", r.link);
    if (!r.aside.empty()) tail.emplace_back("aside", r.aside);
    tail.emplace_back("kept_file", file_mark_text(r.kept_file));
    tail.emplace_back("copy_file", file_mark_text(r.copy_file));
    if (!r.volume.empty()) tail.emplace_back("volume", r.volume);
    if (r.folder)
      tail.emplace_back("folder", std::to_string(r.folder->device) + ":" + std::to_string(r.folder->inode));
  }
  static std::string file_mark_text(const UndoRecord::FileMark& m) {
    return std::to_string(m.device) + ":" + std::to_string(m.inode) + ":" + std::to_string(m.size) + ":" +
           std::to_string(m.mtime_sec) + ":" + std::to_string(m.mtime_nsec);
  }
  void operator()(const UndoRecord::Quarantine& r) {
    text("op", "quarantine");
    path("from", r.from);
    path("to", r.to);
    text("hash", r.hash);
  }
  void operator()(const UndoRecord::Write& r) {
    text("op", "write");
    path("path", r.path);
    text("hash", r.hash);
    if (r.pid != 0) tail.emplace_back("pid", std::to_string(r.pid));
    if (r.pid != 0 && r.file)
      tail.emplace_back("file", std::to_string(r.file->device) + ":" + std::to_string(r.file->inode) + ":" +
                                    std::to_string(r.file->mtime_sec) + ":" +
                                    std::to_string(r.file->mtime_nsec));
    if (r.pid != 0 && r.named)
      tail.emplace_back("named", std::to_string(r.named->sec) + ":" + std::to_string(r.named->nsec));
  }
  void operator()(const UndoRecord::Cancel& r) {
    text("op", "cancel");
    text("of", r.of);
    path("path", r.path);
    path("to", r.to);
  }
};

UndoFileMark file_mark(const platform::FileStat& st) {
  return UndoFileMark{st.device, st.inode, st.size, st.mtime_sec, st.mtime_nsec};
}

std::string journal_name(uint64_t seconds, int n) {
  if (n == 1) return strprintf("undo-%llu.jsonl", static_cast<unsigned long long>(seconds));
  return strprintf("undo-%llu-%d.jsonl", static_cast<unsigned long long>(seconds), n);
}

}  // namespace

UndoJournalFolders undo_journal_folders() {
  UndoJournalFolders f;
  std::error_code ec;
  f.current = fs::current_path(ec);
  if (ec || f.current.empty()) f.current = ".";
  // An empty value counts as unset: it would otherwise put the journals in a folder relative to wherever the
  // program happened to start.
  if (auto v = platform::env_nonempty("LOCALAPPDATA")) {
    f.base = path_from_utf8(*v);
  } else if (auto x = platform::env_nonempty("XDG_STATE_HOME")) {
    f.base = path_from_utf8(*x);
  } else if (auto local = platform::local_app_data_dir()) {
    // The place every other record of ours lives; the temporary folder is emptied at boot, and with it the
    // only record of where quarantined files went.
    f.base = *local;
  } else {
    f.base = platform::temp_dir();
  }
  return f;
}

Result<std::string> undo_record_json(const UndoRecord& record) {
  RecordWriter rw;
  rw.w.begin_object();
  std::visit(rw, record.change);
  for (const auto& [key, hex] : rw.exact) rw.text(key, hex);
  for (const auto& [key, value] : rw.tail) rw.text(key, value);
  rw.w.end_object();
  return rw.w.take();
}

namespace {

bool lower_hex_of_length(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "{device}:{inode}:{seconds}:{nanoseconds}", the seconds possibly negative.
std::optional<UndoRecord::MadeFile> parse_made_file(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t colon = s.find(':', at);
    parts.push_back(s.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  const bool negative = parts[2].starts_with('-');
  auto dev = plain_decimal(parts[0], UINT64_MAX), ino = plain_decimal(parts[1], UINT64_MAX);
  auto sec = plain_decimal(negative ? parts[2].substr(1) : parts[2], uint64_t{INT64_MAX});
  auto nsec = plain_decimal(parts[3], 999999999);
  if (!dev || !ino || !sec || !nsec || (negative && *sec == 0)) return std::nullopt;
  const int64_t seconds = negative ? -static_cast<int64_t>(*sec) : static_cast<int64_t>(*sec);
  return UndoRecord::MadeFile{*dev, *ino, seconds, static_cast<uint32_t>(*nsec)};
}

// "{device}:{inode}:{size}:{seconds}:{nanoseconds}", the seconds possibly negative.
std::optional<UndoRecord::FileMark> parse_file_mark(std::string_view s) {
  // The same parts as a made file's identity, with the size between the inode and the time.
  const size_t first = s.find(':');
  const size_t second = first == std::string_view::npos ? first : s.find(':', first + 1);
  const size_t third = second == std::string_view::npos ? second : s.find(':', second + 1);
  if (third == std::string_view::npos) return std::nullopt;
  auto size = plain_decimal(s.substr(second + 1, third - second - 1), UINT64_MAX);
  auto made = parse_made_file(std::string(s.substr(0, second + 1)) + std::string(s.substr(third + 1)));
  if (!size || !made) return std::nullopt;
  return UndoRecord::FileMark{made->device, made->inode, *size, made->mtime_sec, made->mtime_nsec};
}

// "{device}:{inode}".
std::optional<UndoRecord::FolderMark> parse_folder_mark(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto dev = plain_decimal(s.substr(0, colon), UINT64_MAX),
       ino = plain_decimal(s.substr(colon + 1), UINT64_MAX);
  if (!dev || !ino) return std::nullopt;
  return UndoRecord::FolderMark{*dev, *ino};
}

// A name of a run beside the copy: one plain file name, never a path.
bool plain_file_name(std::string_view s) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = std::string_view("/\\:\0", 4);
#else
  constexpr std::string_view kSeparators = std::string_view("/\0", 2);
#endif
  return !s.empty() && s != "." && s != ".." && s.find_first_of(kSeparators) == std::string_view::npos;
}

// A volume's id in one of the forms `platform::volume_id` gives, and only in the values it can give: a
// file system's id of all zeros and the device number 0:0 are never written (a file system without an id
// is told by its device, and no device has that number), and the form a test's fault seam reports is no
// volume's at all.
bool volume_id_form(std::string_view s) {
  auto only = [](std::string_view body, std::string_view allowed) {
    return !body.empty() && body.find_first_not_of(allowed) == std::string_view::npos;
  };
  if (s.starts_with("uuid:"))
    // A file name in /dev/disk/by-uuid.
    return only(s.substr(5), "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_") &&
           s.size() <= 5 + 255;
  if (s.starts_with("fsid:"))
    return lower_hex_of_length(s.substr(5), 16) && s.substr(5) != std::string_view("0000000000000000");
  if (s.starts_with("serial:")) return s.size() == 7 + 8 && only(s.substr(7), "0123456789ABCDEF");
  if (s.starts_with("dev:")) {
    // A Linux device number: a major of 12 bits and a minor of 20.
    const std::string_view rest = s.substr(4);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    const auto major = plain_decimal(rest.substr(0, colon), (1u << 12) - 1);
    const auto minor = plain_decimal(rest.substr(colon + 1), (1u << 20) - 1);
    return major && minor && (*major != 0 || *minor != 0);
  }
  return false;
}

}  // namespace

Result<UndoRecord> parse_undo_record(std::string_view line) {
  json::Reader r = json::Reader::text(line);
  std::map<std::string, std::string> fields;
  std::string key;
  // Our writers escape every control character; a raw NUL byte is named with the field it stands in (or
  // after), since a reader that stopped at it would take the text before it for the whole value.
  auto refused = [&](const Error& e, bool in_value) -> Error {
    if (r.offset() >= line.size() || line[r.offset()] != '\0') return e;
    if (in_value) return Error("field `" + key + "` holds a raw NUL byte");
    return Error(key.empty() ? std::string("a raw NUL byte before the first field")
                             : "a raw NUL byte after field `" + key + "`");
  };
  if (auto s = r.begin_object(); !s) return fail(refused(s.error(), false));
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return fail(refused(more.error(), false));
    if (!*more) break;
    // Every value our writers write is a string; anything else is named with its key, not merely placed.
    auto kind = r.peek();
    if (!kind) return fail(refused(kind.error(), true));
    if (*kind != json::Kind::String) {
      auto found = r.describe_next();
      if (!found) return fail(refused(found.error(), true));
      return fail("field `" + key + "` is not a string (" + *found + ")");
    }
    auto value = r.take_string();
    if (!value) return fail(refused(value.error(), true));
    if (!fields.emplace(key, std::move(*value)).second) return fail("duplicate field `" + key + "`");
  }
  if (auto s = r.finish(); !s) return fail(refused(s.error(), false));
  auto text = [&](const std::string& k) -> Result<std::string> {
    auto it = fields.find(k);
    if (it == fields.end()) return fail("missing field `" + k + "`");
    return it->second;
  };
  auto op = text("op");
  if (!op) return fail(op.error());

  // The keys a record of this op is written with; the path keys may have an exact "_bytes" twin.
  std::vector<std::string> paths, plain{"op"};
  if (*op == "relink") {
    paths = {"path", "target"};
    plain.insert(plain.end(), {"hash", "pid", "link", "aside", "kept_file", "copy_file", "volume", "folder"});
  } else if (*op == "quarantine") {
    paths = {"from", "to"};
    plain.push_back("hash");
  } else if (*op == "write") {
    paths = {"path"};
    plain.insert(plain.end(), {"hash", "pid", "file", "named"});
  } else if (*op == "cancel") {
    paths = {"path", "to"};
    plain.push_back("of");
  } else {
    return fail("unknown op `" + *op + "`");
  }
  for (const auto& [k, v] : fields) {
    const bool known = std::find(plain.begin(), plain.end(), k) != plain.end() ||
                       std::find(paths.begin(), paths.end(), k) != paths.end() ||
                       (k.ends_with("_bytes") &&
                        std::find(paths.begin(), paths.end(), k.substr(0, k.size() - 6)) != paths.end());
    if (!known) return fail("unknown field `" + k + "` for op `" + *op + "`");
  }

  auto path = [&](const std::string& k) -> Result<fs::path> {
    auto exact = fields.find(k + "_bytes");
    auto t = fields.find(k);
    if (t == fields.end()) {
      if (exact != fields.end()) return fail("field `" + k + "_bytes` without its text `" + k + "`");
      return fail("missing field `" + k + "`");
    }
    if (exact != fields.end()) {
      auto p = exact_path_beside(exact->second, t->second);
      if (!p) return fail("field `" + k + "_bytes` " + p.error());
      return *p;
    }
    // No name holds a NUL: the system calls would stop at it and act on the shorter name before it.
    if (t->second.find('\0') != std::string::npos) return fail("field `" + k + "` holds a NUL");
    return path_from_utf8(t->second);
  };
  // Removal records carry the group's short digest; a write carries the short digest of a merge, the full
  // digest of a verified copy, or one of the reservation markers.
  auto hash = [&]() -> Result<std::string> {
    auto h = text("hash");
    if (!h) return h;
    const bool short_form = lower_hex_of_length(*h, 16);
    if (*op == "write" ? short_form || lower_hex_of_length(*h, 64) || *h == kReservedHash ||
                             *h == kReleasedHash || *h == kTemporaryHash
                       : short_form)
      return h;
    return fail("field `hash` is not " +
                std::string(*op == "write" ? "a digest or a marker Tarvo writes" : "a short digest") + " (`" +
                *h + "`)");
  };

  if (*op == "relink") {
    auto p = path("path");
    if (!p) return fail(p.error());
    auto t = path("target");
    if (!t) return fail(t.error());
    auto h = hash();
    if (!h) return fail(h.error());
    UndoRecord::Relink relink{*p, *t, *h};
    auto pid = fields.find("pid");
    if (pid == fields.end()) {
      for (const char* k : {"link", "aside", "kept_file", "copy_file", "volume", "folder"})
        if (fields.contains(k)) return fail("field `" + std::string(k) + "` without `pid`");
      return UndoRecord{std::move(relink)};
    }
    auto n = plain_decimal(pid->second, UINT32_MAX);
    if (!n || *n == 0) return fail("field `pid` is not a process id (`" + pid->second + "`)");
    relink.pid = static_cast<uint32_t>(*n);
    auto link = text("link");
    if (!link) return fail(link.error());
    if (!plain_file_name(*link)) return fail("field `link` is not a file name (`" + *link + "`)");
    relink.link = *link;
    if (auto aside = fields.find("aside"); aside != fields.end()) {
      if (!plain_file_name(aside->second))
        return fail("field `aside` is not a file name (`" + aside->second + "`)");
      relink.aside = aside->second;
    }
    for (const char* k : {"kept_file", "copy_file"}) {
      auto v = text(k);
      if (!v) return fail(v.error());
      auto mark = parse_file_mark(*v);
      if (!mark) return fail("field `" + std::string(k) + "` is not a file's identity (`" + *v + "`)");
      (std::string_view(k) == "kept_file" ? relink.kept_file : relink.copy_file) = *mark;
    }
    if (auto volume = fields.find("volume"); volume != fields.end()) {
      if (!volume_id_form(volume->second))
        return fail("field `volume` is not a volume's id (`" + volume->second + "`)");
      relink.volume = volume->second;
    }
    if (auto folder = fields.find("folder"); folder != fields.end()) {
      relink.folder = parse_folder_mark(folder->second);
      if (!relink.folder) return fail("field `folder` is not a folder's identity (`" + folder->second + "`)");
    }
    return UndoRecord{std::move(relink)};
  }
  if (*op == "quarantine") {
    auto f = path("from");
    if (!f) return fail(f.error());
    auto t = path("to");
    if (!t) return fail(t.error());
    auto h = hash();
    if (!h) return fail(h.error());
    return UndoRecord{UndoRecord::Quarantine{*f, *t, *h}};
  }
  if (*op == "write") {
    auto p = path("path");
    if (!p) return fail(p.error());
    auto h = hash();
    if (!h) return fail(h.error());
    UndoRecord::Write w{*p, *h};
    auto pid = fields.find("pid");
    auto file = fields.find("file");
    auto named = fields.find("named");
    const bool made = *h == kReservedHash || *h == kTemporaryHash;
    if ((pid != fields.end() || file != fields.end() || named != fields.end()) && !made)
      return fail("field `" +
                  std::string(pid != fields.end()    ? "pid"
                              : file != fields.end() ? "file"
                                                     : "named") +
                  "` on a write record that is no reservation or temporary file");
    if (file != fields.end() && pid == fields.end()) return fail("field `file` without `pid`");
    if (named != fields.end() && pid == fields.end()) return fail("field `named` without `pid`");
    if (*h == kTemporaryHash && pid == fields.end()) return fail("missing field `pid`");
    if (pid != fields.end()) {
      auto n = plain_decimal(pid->second, UINT32_MAX);
      if (!n || *n == 0) return fail("field `pid` is not a process id (`" + pid->second + "`)");
      w.pid = static_cast<uint32_t>(*n);
    }
    if (file != fields.end()) {
      w.file = parse_made_file(file->second);
      if (!w.file) return fail("field `file` is not a file's identity (`" + file->second + "`)");
    }
    if (named != fields.end()) {
      // The same time form as a made file's, with no device or inode before it.
      const auto moment = parse_made_file("0:0:" + named->second);
      if (!moment) return fail("field `named` is not a moment (`" + named->second + "`)");
      w.named = UndoRecord::Moment{moment->mtime_sec, moment->mtime_nsec};
    }
    return UndoRecord{std::move(w)};
  }
  auto of = text("of");
  if (!of) return fail(of.error());
  if (*of != "quarantine" && *of != "relink" && *of != "write" && *of != kRunNamesOf)
    return fail("field `of` names no op that can be cancelled (`" + *of + "`)");
  auto p = path("path");
  if (!p) return fail(p.error());
  auto t = path("to");
  if (!t) return fail(t.error());
  // A write has no second path: its cancel is written with an empty `to`.
  if (*of == "write" && !t->empty()) return fail("field `to` is not empty on a cancel of a write");
  if (*of == kRunNamesOf && p->empty() != t->empty())
    return fail("field `" + std::string(p->empty() ? "path" : "to") + "` is empty on a cancel of run names");
  return UndoRecord{UndoRecord::Cancel{*of, *p, *t}};
}

namespace {

// True when `cancel` names `record`.
bool cancels(const UndoRecord::Cancel& cancel, const UndoRecord& record) {
  if (auto* q = std::get_if<UndoRecord::Quarantine>(&record.change))
    return cancel.of == "quarantine" && q->from == cancel.path && q->to == cancel.to;
  if (auto* l = std::get_if<UndoRecord::Relink>(&record.change))
    return cancel.of == "relink" && l->path == cancel.path && l->target == cancel.to;
  if (auto* w = std::get_if<UndoRecord::Write>(&record.change))
    return cancel.of == "write" && w->path == cancel.path && cancel.to.empty();
  return false;
}

}  // namespace

Result<std::vector<UndoRecord>> read_undo_journal(const fs::path& journal,
                                                  std::vector<std::string>* damaged) {
  auto text = platform::read_file(journal);
  if (!text) return fail(text.error().to_error().with_context("reading journal " + path_text(journal)));
  return standing_undo_records(*text, damaged);
}

std::vector<UndoRecord> standing_undo_records(std::string_view text, std::vector<std::string>* damaged) {
  std::vector<UndoRecord> records;
  size_t line_no = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    ++line_no;
    if (line.empty()) continue;
    auto record = parse_undo_record(line);
    if (!record) {
      // One torn line must not hide every record around it: those are the way back for other files.
      if (damaged)
        damaged->push_back("line " + std::to_string(line_no) + " is not a record (" + record.error().chain() +
                           ")");
      continue;
    }
    if (auto* c = std::get_if<UndoRecord::Cancel>(&record->change)) {
      if (c->of == kRunNamesOf) {
        // The relink stands; only the names of the run that it records are gone.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
          auto* l = std::get_if<UndoRecord::Relink>(&it->change);
          if (!l || (!c->path.empty() && (l->path != c->path || l->target != c->to))) continue;
          *l = UndoRecord::Relink{l->path, l->target, l->hash};
          if (!c->path.empty()) break;
        }
        continue;
      }
      for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!cancels(*c, *it)) continue;
        // A temporary file's records (its name before it was made, then the file) describe one file: the
        // cancel written once its name is gone takes them all back.
        const auto* w = std::get_if<UndoRecord::Write>(&it->change);
        if (w && w->hash == kTemporaryHash) {
          const fs::path temp = w->path;
          std::erase_if(records, [&](const UndoRecord& r) {
            const auto* earlier = std::get_if<UndoRecord::Write>(&r.change);
            return earlier && earlier->hash == kTemporaryHash && earlier->path == temp;
          });
        } else {
          records.erase(std::next(it).base());
        }
        break;
      }
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

bool journal_text_as_written(std::string_view text) {
  bool cut = false;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    auto record = parse_undo_record(line);
    if (record) continue;
    // A kill mid-append leaves the start of a record with no line feed after it: the last line, until a
    // later run appends, starting on a fresh line after it. One such line is all a journal of ours can have;
    // a cut line that ends the text with a line feed was not left by a kill, nor one that does not start as
    // every record of ours starts.
    const bool last = nl >= text.size();
    constexpr std::string_view record_start = R"({"op":")";
    const bool starts_as_record = line.starts_with(record_start) || record_start.starts_with(line);
    if (cut || (!last && at >= text.size()) || !starts_as_record ||
        !record.error().message().starts_with("EOF while parsing"))
      return false;
    cut = true;
  }
  return true;
}

Status check_real_record_folder(const fs::path& folder) {
  auto st = platform::stat_path(folder, false);
  if (!st) return fail(st.error().to_error().with_context("reading " + path_text(folder)));
  if (st->kind == platform::FileKind::Directory) return {};
  return fail(path_text(folder) + " is " +
              (st->kind == platform::FileKind::Symlink ? "a link" : "not a folder") +
              ", not a real folder, so Tarvo does not keep its records there (they would land wherever it "
              "points). Fix: replace it with a real folder, or remove it and let Tarvo create one.");
}

Result<UndoJournal> create_undo_journal_file(const fs::path& folder) {
  if (auto made = platform::create_dirs(folder); !made)
    return fail(made.error().to_error().with_context("creating journal folder " + path_text(folder)));
  if (Status real = check_real_record_folder(folder); !real)
    return fail(real.error().with_context("creating journal folder " + path_text(folder)));
  // Held without following a link, so the folder checked is the folder the journal is created in.
  fs::path parent = folder.parent_path();
  auto held = platform::open_dir_below(parent.empty() ? fs::path(".") : parent, folder.filename());
  if (!held)
    return fail(held.error().to_error().with_context("creating journal folder " + path_text(folder)));
  const uint64_t seconds = platform::unix_seconds(platform::system_now());
  for (int n = 1; n <= kMaxJournalNames; ++n) {
    fs::path file = folder / path_from_utf8(journal_name(seconds, n));
    auto created = platform::create_exclusive_at(*held, journal_name(seconds, n));
    if (created) {
      std::optional<UndoFileMark> made;
      if (auto st = platform::stat_file(*created)) made = file_mark(*st);
      created->close();
      return UndoJournal{file, std::make_shared<const platform::DirHandle>(std::move(*held)), made};
    }
    if (created.error().code == EEXIST) continue;
    return fail(created.error().to_error().with_context(
        "creating the undo journal " + path_text(file) +
        ". Fix: make that folder writable and retry; nothing is changed until the journal exists."));
  }
  return fail("could not find an unused undo-journal name in " + path_text(folder) +
              " after 1000 attempts. Fix: move the old undo-*.jsonl files out of that folder, then retry; "
              "nothing is changed until the journal exists.");
}

Result<UndoJournal> open_undo_journal(const UndoJournalFolders& folders) {
  auto local = create_undo_journal_file(folders.current / ".tarvo");
  if (local) return local;
  auto fallback = create_undo_journal_file(folders.base / "tarvo");
  if (fallback) return fallback;
  return fail("could not create an undo journal in " + path_text(folders.current) + " (" +
              local.error().message() + ") or " + path_text(folders.base) + " (" +
              fallback.error().message() +
              "). Run tarvo from a folder you can write to, and nothing will be changed until it exists.");
}

Result<UndoJournal> open_undo_journal() {
  return open_undo_journal(undo_journal_folders());
}

Status append_undo_records(const UndoJournal& journal, std::span<const UndoRecord> records,
                           JournalFlush flush) {
  std::string lines;
  for (const UndoRecord& record : records) {
    auto line = undo_record_json(record);
    if (!line) return fail(line.error());
    lines += *line;
    lines.push_back('\n');
  }
  if (lines.empty()) return {};
  // A journal made by hand (not by create_undo_journal_file) has no held folder: its folder is opened now.
  std::optional<platform::DirHandle> opened;
  const platform::DirHandle* folder = journal.folder.get();
  if (!folder) {
    const fs::path parent = journal.path.parent_path();
    auto dir = platform::open_dir_below(parent.empty() ? fs::path(".") : parent, {});
    if (!dir) return fail(dir.error().to_error().with_context("opening journal " + path_text(journal.path)));
    opened = std::move(*dir);
    folder = &*opened;
  }
  // Records are written before the changes they describe; flushed, they outlive a crash or power loss that
  // comes between them and the changes.
  auto appended =
      platform::append_lines_at(*folder, journal.path.filename(), lines, flush == JournalFlush::Now);
  if (!appended && appended.error().op == "open")
    return fail(appended.error().to_error().with_context("opening journal " + path_text(journal.path)));
  if (!appended) return fail(appended.error().to_error());
  return {};
}

Status append_undo_record(const UndoJournal& journal, const UndoRecord& record, JournalFlush flush) {
  return append_undo_records(journal, std::span<const UndoRecord>(&record, 1), flush);
}

bool remove_empty_undo_journal(const UndoJournal& journal, const platform::File& held) {
  if (!journal.made || journal.made->size != 0) return false;
  std::optional<platform::DirHandle> opened;
  const platform::DirHandle* folder = journal.folder.get();
  if (!folder) {
    const fs::path parent = journal.path.parent_path();
    auto dir = platform::open_dir_below(parent.empty() ? fs::path(".") : parent, {});
    if (!dir) return false;
    opened = std::move(*dir);
    folder = &*opened;
  }
  const fs::path name = journal.path.filename();
  // The hold is on the file itself: no record reached it when it is still the file made, as made.
  auto kept = platform::stat_file(held);
  if (!kept || kept->kind != platform::FileKind::Regular || file_mark(*kept) != *journal.made) return false;
  // And the name still leads to it, so the name removed is the one the run was given.
  auto there = platform::stat_at(*folder, name);
  if (!there || there->kind != platform::FileKind::Regular || file_mark(*there) != *journal.made)
    return false;
  return platform::remove_at(*folder, name).has_value();
}

}  // namespace tarvo
