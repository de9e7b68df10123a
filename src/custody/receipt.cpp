// Copy receipts: the document a verified copy run leaves behind, written whole or not at all, and its check
// against the files on disk.
#include <time.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "custody/custody.hpp"
#include "hash/hash.hpp"
#include "journal/journal.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

using json::Absent;
using json::Field;
using json::Reader;

std::string os_text(int code) {
  return errno_text(code) + " (os error " + std::to_string(code) + ")";
}

template <class T>
Status take(Result<T> r, T& out) {
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

// A receipt as read: the roots' texts and exact bytes are kept apart until both keys were read, so the
// result is the same whichever of them comes first.
struct ReceiptRead {
  Receipt receipt;
  std::optional<std::string> left_text, right_text;
  json::ExactHex left_exact, right_exact;
};

Status read_optional_text(Reader& r, std::optional<std::string>& out) {
  std::string text;
  if (auto s = json::read_path_text(r, text); !s) return s;
  out = std::move(text);
  return {};
}

constexpr std::array<Field<ReceiptRead>, 9> kReceiptFields = {{
    {"version", Absent::Fails,
     [](Reader& r, ReceiptRead& x) { return json::read_u32(r, x.receipt.version); }},
    {"created_at", Absent::Fails,
     [](Reader& r, ReceiptRead& x) { return json::read_i64(r, x.receipt.created_at); }},
    {"left_root", Absent::Fails,
     [](Reader& r, ReceiptRead& x) { return read_optional_text(r, x.left_text); }},
    {"right_root", Absent::Fails,
     [](Reader& r, ReceiptRead& x) { return read_optional_text(r, x.right_text); }},
    {"direction", Absent::Fails,
     [](Reader& r, ReceiptRead& x) { return take(read_copy_direction(r), x.receipt.direction); }},
    {"complete", Absent::Fails,
     [](Reader& r, ReceiptRead& x) { return json::read_boolean(r, x.receipt.complete); }},
    {"files", Absent::Fails,
     [](Reader& r, ReceiptRead& x) { return take(read_receipt_files(r), x.receipt.files); }},
    {"left_root_bytes", Absent::ObjectOnly,
     [](Reader& r, ReceiptRead& x) { return json::read_exact_hex(r, x.left_exact); }},
    {"right_root_bytes", Absent::ObjectOnly,
     [](Reader& r, ReceiptRead& x) { return json::read_exact_hex(r, x.right_exact); }},
}};

// A path's exact text, or its lossy text with the exact native form kept for a "_bytes" key after the
// record's own keys, as the undo journal keeps names that have no exact text.
void put_path(json::Writer& w, const fs::path& p, std::optional<std::string>& exact) {
  if (auto text = path_utf8(p)) {
    w.string(*text);
    return;
  }
  w.string(path_text(p));
  exact = exact_path_hex(p);
}

// Only ordinary names and "." parts, at least one name: nothing that could reach outside the root.
bool plain_relative(const fs::path& rel) {
  if (rel.has_root_name() || rel.has_root_directory()) return false;
  bool named = false;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    named = true;
  }
  return named;
}

// The reason of a row's issue, or nothing when the file still matches it.
std::optional<std::string_view> row_issue(const Receipt& receipt, const ReceiptFile& row) {
  if (!plain_relative(row.relative)) return "path";
  const fs::path full = (row.side == FileSide::Left ? receipt.left_root : receipt.right_root) / row.relative;
  platform::FileStat st;
  int err = platform::injected_fault("stat", full);
  if (err == 0) {
    if (auto got = platform::stat_path(full, true))
      st = *got;
    else
      err = got.error().code;
  }
  if (err == ENOENT) return "missing";
  if (err != 0) return "unreadable";
  if (st.kind != platform::FileKind::Regular) return "type";
  if (st.size != row.size) return "size";
  auto digest = hash_file_full(full);
  if (!digest) return "unreadable";
  auto listed = parse_hash_hex(row.blake3);
  if (!listed || *listed != *digest) return "hash";
  return std::nullopt;
}

// A no-replace rename the file system does not offer (some FUSE mounts).
bool no_rename_noreplace(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}
// A hard link the file system does not offer (FAT, exFAT, some FUSE mounts).
bool no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS;
}

// Writes the whole document into a file created exclusively at `path`, for file systems with neither a
// no-replace rename nor hard links. The name was free, so nothing is lost; a write cut off part-way reads
// back as "not a Tarvo receipt", never as a valid one. On failure only the file made here is removed.
platform::SysStatus write_exclusively(const fs::path& path, std::string_view document) {
  auto file = platform::open_file(path, platform::OpenMode::CreateExclusive);
  if (!file) return std::unexpected(file.error());
  const auto made = platform::stat_file(*file);
  platform::SysStatus done = file->write_all(document);
  if (done) done = file->sync();
  if (done) done = file->close();
  if (done) return done;
  (void)file->close();
  const auto now = platform::stat_path(path, false);
  if (made && now && now->same_file(*made)) (void)platform::remove_file(path);
  return done;
}

// Gives the finished temporary file the receipt's name only while nothing is there: a no-replace rename,
// else a hard link, else an exclusive create. Fails with EEXIST when something holds the name.
platform::SysStatus place_new_receipt(const fs::path& temp, const fs::path& path, std::string_view document) {
  auto moved = platform::rename_noreplace(temp, path);
  if (moved || !no_rename_noreplace(moved.error().code)) return moved;
  auto linked = platform::hard_link(temp, path);
  if (linked) {
    (void)platform::remove_file(temp);
    return linked;
  }
  if (!no_hard_links(linked.error().code)) return linked;
  auto written = write_exclusively(path, document);
  if (written) (void)platform::remove_file(temp);
  return written;
}

}  // namespace

Result<std::string> receipt_json(const Receipt& receipt) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  write_version_field(w, receipt.version);
  w.key("created_at");
  w.i64(receipt.created_at);
  std::optional<std::string> left_exact, right_exact;
  w.key("left_root");
  put_path(w, receipt.left_root, left_exact);
  w.key("right_root");
  put_path(w, receipt.right_root, right_exact);
  w.key("direction");
  w.string(copy_direction_name(receipt.direction));
  w.key("complete");
  w.boolean(receipt.complete);
  w.key("files");
  w.begin_array();
  for (const ReceiptFile& f : receipt.files) {
    w.begin_object();
    w.key("side");
    w.string(file_side_name(f.side));
    std::optional<std::string> exact;
    w.key("relative");
    put_path(w, f.relative, exact);
    w.key("size");
    w.u64(f.size);
    w.key("blake3");
    w.string(f.blake3);
    if (exact) {
      w.key("relative_bytes");
      w.string(*exact);
    }
    w.end_object();
  }
  w.end_array();
  if (left_exact) {
    w.key("left_root_bytes");
    w.string(*left_exact);
  }
  if (right_exact) {
    w.key("right_root_bytes");
    w.string(*right_exact);
  }
  w.end_object();
  return w.take();
}

Result<Receipt> read_receipt(std::string_view text) {
  Reader r = Reader::text(text);
  Receipt receipt;
  // A receipt is one object: the positional form the record reader also knows is not a receipt, since
  // seven bare values say nothing about which is which.
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != json::Kind::Object) return fail(r.invalid_type("struct Receipt"));
  ReceiptRead read;
  if (auto s = json::read_record(r, "Receipt", kReceiptFields, read); !s) return fail(s.error());
  auto left = json::exact_path_for(r, "left_root", read.left_text, read.left_exact);
  if (!left) return fail(left.error());
  auto right = json::exact_path_for(r, "right_root", read.right_text, read.right_exact);
  if (!right) return fail(right.error());
  if (auto s = r.finish(); !s) return fail(s.error());
  receipt = std::move(read.receipt);
  receipt.left_root = std::move(*left);
  receipt.right_root = std::move(*right);
  return receipt;
}

Status write_receipt(const fs::path& path, const Receipt& receipt, ReceiptWrite mode) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (auto made = platform::create_dirs(folder); !made)
    return fail(Error(os_text(made.error().code))
                    .with_context("creating the receipt folder " + path_text(folder) +
                                  ". Fix: choose a receipt path inside a folder that exists or that you can "
                                  "create."));
  if (Status real = check_real_record_folder(folder); !real) return fail(real.error());

  auto document = receipt_json(receipt);
  if (!document) return fail(document.error().with_context("serialising the receipt"));

  // A path without a file name ("folder/") names its temporary file after "receipt.json".
  const fs::path target = path.has_filename() ? path : folder / "receipt.json";
  auto write_failed = [&](const platform::SysError& e) {
    return fail(
        Error(os_text(e.code))
            .with_context("writing the receipt next to " + path_text(path) +
                          ". Fix: check free space and that the folder is writable, then retry with the "
                          "same receipt path."));
  };
  // The temporary file is this write's own, created exclusively: two writes of one receipt never share it,
  // and a link put at a name known in advance is never written through. It is removed on every failure.
  auto file = platform::WholeFileWrite::begin(target);
  if (!file) return write_failed(file.error());
  if (auto w = file->write(*document); !w) return write_failed(w.error());
  // On the device before the rename: after a power cut the receipt is the old document or the new one,
  // never a name with nothing behind it.
  if (auto c = file->close(/*flush=*/true); !c) return write_failed(c.error());
  const fs::path& temp = file->temp_path();

  if (mode == ReceiptWrite::NeverReplace) {
    auto placed = place_new_receipt(temp, path, *document);
    if (placed) return {};
    if (placed.error().code == EEXIST)
      return fail(Error(os_text(EEXIST))
                      .with_context("the receipt name " + path_text(path) +
                                    " was taken by another file while the copy ran, and Tarvo never replaces "
                                    "an existing file. Fix: look at that file before you remove it; the undo "
                                    "journal lists every file this copy adopted."));
    return fail(
        Error(os_text(placed.error().code))
            .with_context("placing the receipt " + path_text(path) +
                          ". Fix: check that the folder is writable and its drive still connected, or "
                          "choose a different receipt path. The copy itself is unaffected."));
  }
  if (auto moved = platform::rename_replace(temp, path); !moved) {
    return fail(Error(os_text(moved.error().code))
                    .with_context("replacing the receipt " + path_text(path) +
                                  ". Fix: close any program that has it open, or choose a different receipt "
                                  "path. The copy itself is unaffected."));
  }
  return {};
}

Result<ReceiptCheck> verify_receipt(const fs::path& path) {
  auto read_failed = [&](Error cause) {
    return fail(
        cause.with_context("reading the receipt " + path_text(path) +
                           ". Fix: pass the receipt file itself (not the folder that holds it), and check "
                           "the path for typos."));
  };
  auto bytes = platform::read_file(path);
  if (!bytes) return read_failed(Error(os_text(bytes.error().code)));
  if (!is_valid_utf8(*bytes)) return read_failed(Error("stream did not contain valid UTF-8"));

  auto receipt = read_receipt(*bytes);
  if (!receipt)
    return fail(receipt.error().with_context(path_text(path) +
                                             " is not a Tarvo receipt. Fix: pass the JSON file written by "
                                             "the copy command's receipt option; if it "
                                             "was edited by hand, run the copy again to regenerate it."));

  ReceiptCheck check;
  check.receipt = path;
  check.checked = receipt->files.size();
  for (const ReceiptFile& row : receipt->files) {
    auto reason = row_issue(*receipt, row);
    if (!reason) continue;
    if (*reason == "missing")
      ++check.missing;
    else
      ++check.changed;
    check.issues.push_back({row.relative, row.side, std::string(*reason)});
  }
  const uint64_t bad = check.missing + check.changed;
  check.ok = check.checked > bad ? check.checked - bad : 0;
  return check;
}

const fs::path& receipt_root_of(const CopyPlan& plan) {
  if (plan.items.empty()) return plan.right_root;
  for (const CopyItem& item : plan.items) {
    if (item.side == FileSide::Right) return plan.right_root;
  }
  return plan.left_root;
}

fs::path timestamped_receipt_path(const fs::path& folder, platform::SystemTime now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const time_t t = static_cast<time_t>(secs > 0 ? secs : 0);
  struct tm utc {};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  const std::string stamp = strprintf("%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  fs::path path = folder / path_from_utf8("receipt-" + stamp + ".json");
  // Past 99 the numbering simply goes on: an existing receipt is never the answer.
  for (uint64_t n = 2; platform::entry_exists(path); ++n)
    path = folder / path_from_utf8("receipt-" + stamp + "-" + std::to_string(n) + ".json");
  return path;
}

fs::path runbook_receipt_path(const CopyPlan& plan) {
  const fs::path& root = plan.direction == CopyDirection::ToLeft ? plan.left_root : plan.right_root;
  return root / ".tarvo" / "runbook-receipt.json";
}

}  // namespace tarvo
