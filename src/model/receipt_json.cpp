// The JSON readers of receipt rows and of the side and direction names, and the two writing steps the stored
// documents share.
#include <array>
#include <string_view>

#include "json/json.hpp"
#include "model/model.hpp"

namespace tarvo {
namespace {

using json::Absent;
using json::Field;
using json::Reader;

// read_side_into casts the index read_variant returns straight to FileSide, so this order must
// follow the enum's: "left" reads as value 0, "right" as value 1.
constexpr std::array<std::string_view, 2> kSideNames = {"left", "right"};
// Cast the same way to CopyDirection, so "both" reads as value 2 and the order must follow that
// enum.
constexpr std::array<std::string_view, 3> kDirectionNames = {"to-right", "to-left", "both"};

// `out` is assigned only when a name from the table was read; on failure it keeps its value and
// read_variant's error is passed on.
Status read_side_into(Reader& r, FileSide& out) {
  auto i = json::read_variant(r, kSideNames);
  if (!i) return fail(i.error());
  out = static_cast<FileSide>(*i);
  return {};
}

Status read_direction_into(Reader& r, CopyDirection& out) {
  auto i = json::read_variant(r, kDirectionNames);
  if (!i) return fail(i.error());
  out = static_cast<CopyDirection>(*i);
  return {};
}

// A row as read: the relative path's text and exact bytes are joined once both keys were read.
struct ReceiptFileRead {
  ReceiptFile row;
  // Stays empty until the "relative" key is read; read_receipt_file then gives it, with any exact
  // bytes, to exact_path_for, so the two keys may come in either order.
  std::optional<std::string> relative_text;
  json::ExactHex relative_exact;
};

// read_record drives this table; four of the five keys use Absent::Fails, and "relative_bytes"
// alone uses Absent::ObjectOnly.
constexpr std::array<Field<ReceiptFileRead>, 5> kReceiptFileFields = {{
    {"side", Absent::Fails, [](Reader& r, ReceiptFileRead& f) { return read_side_into(r, f.row.side); }},
    {"relative", Absent::Fails,
     [](Reader& r, ReceiptFileRead& f) -> Status {
       std::string text;
       if (auto s = json::read_path_text(r, text); !s) return s;
       f.relative_text = std::move(text);
       return {};
     }},
    {"size", Absent::Fails, [](Reader& r, ReceiptFileRead& f) { return json::read_u64(r, f.row.size); }},
    {"blake3", Absent::Fails, [](Reader& r, ReceiptFileRead& f) { return json::read_text(r, f.row.blake3); }},
    {"relative_bytes", Absent::ObjectOnly,
     [](Reader& r, ReceiptFileRead& f) { return json::read_exact_hex(r, f.relative_exact); }},
}};

// `f` is written only after the record and the joined path both succeed, so a failing row leaves
// the caller's value untouched.
Status read_receipt_file(Reader& r, ReceiptFile& f) {
  ReceiptFileRead read;
  if (auto s = json::read_record(r, "ReceiptFile", kReceiptFileFields, read); !s) return s;
  auto relative = json::exact_path_for(r, "relative", read.relative_text, read.relative_exact);
  if (!relative) return fail(relative.error());
  f = std::move(read.row);
  f.relative = std::move(*relative);
  return {};
}

}  // namespace

const char* file_side_name(FileSide side) {
  return side == FileSide::Right ? "right" : "left";
}

// Each element goes through read_receipt_file; the error read_seq reports is returned as the
// failure.
Result<std::vector<ReceiptFile>> read_receipt_files(Reader& r) {
  std::vector<ReceiptFile> out;
  if (auto s = json::read_seq(r, out, read_receipt_file); !s) return fail(s.error());
  return out;
}

Result<FileSide> read_file_side(Reader& r) {
  FileSide side{};
  if (auto s = read_side_into(r, side); !s) return fail(s.error());
  return side;
}

Result<CopyDirection> read_copy_direction(Reader& r) {
  CopyDirection direction{};
  if (auto s = read_direction_into(r, direction); !s) return fail(s.error());
  return direction;
}

// Built on file_side_name, so any side other than FileSide::Right is written as "left".
void put_side_field(json::Value& object, FileSide side) {
  object.set("side", json::Value::string(file_side_name(side)));
}

// The 32-bit version is written with the u64 writer, so the stored number is the same value.
void write_version_field(json::Writer& w, uint32_t version) {
  w.key("version");
  w.u64(version);
}

}  // namespace tarvo
