#include "journal/journal.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

constexpr int kMaxJournalNames = 1000;

struct RecordWriter {
  json::Writer w{json::Style::Compact};
  bool bad_path = false;

  void text(std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  }
  void path(std::string_view key, const fs::path& p) {
    std::optional<std::string> s = path_utf8(p);
    if (!s) {
      bad_path = true;
      return;
    }
    text(key, *s);
  }
  void operator()(const UndoRecord::Relink& r) {
    text("op", "relink");
    path("path", r.path);
    path("target", r.target);
    text("hash", r.hash);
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
  }
};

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
  // Any value counts, an empty one too: someone who sets the variable chose the place.
  if (const char* v = std::getenv("LOCALAPPDATA")) {
    f.base = v;
  } else if (const char* x = std::getenv("XDG_STATE_HOME")) {
    f.base = x;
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
  if (rw.bad_path) return fail("path contains invalid UTF-8 characters");
  rw.w.end_object();
  return rw.w.take();
}

Result<UndoJournal> create_undo_journal_file(const fs::path& folder) {
  if (auto made = platform::create_dirs(folder); !made)
    return fail(made.error().to_error().with_context("creating journal folder " + path_text(folder)));
  const uint64_t seconds = platform::unix_seconds(platform::system_now());
  for (int n = 1; n <= kMaxJournalNames; ++n) {
    fs::path file = folder / journal_name(seconds, n);
    auto created = platform::open_file(file, platform::OpenMode::CreateExclusive);
    if (created) {
      created->close();
      return UndoJournal{file};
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

Status append_undo_record(const UndoJournal& journal, const UndoRecord& record) {
  auto line = undo_record_json(record);
  if (!line) return fail(line.error());
  line->push_back('\n');
  auto file = platform::open_file(journal.path, platform::OpenMode::Append);
  if (!file) return fail(file.error().to_error().with_context("opening journal " + path_text(journal.path)));
  if (auto w = file->write_all(*line); !w) return fail(w.error().to_error());
  // Records are written before the change they describe; flushed, the record outlives a crash or power
  // loss that comes between it and the change.
  if (auto s = file->sync(); !s) return fail(s.error().to_error());
  if (auto c = file->close(); !c) return fail(c.error().to_error());
  return {};
}

}  // namespace tarvo
