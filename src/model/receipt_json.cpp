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

constexpr std::array<std::string_view, 2> kSideNames = {"left", "right"};
constexpr std::array<std::string_view, 3> kDirectionNames = {"to-right", "to-left", "both"};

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

constexpr std::array<Field<ReceiptFile>, 5> kReceiptFileFields = {{
    {"side", Absent::Fails, [](Reader& r, ReceiptFile& f) { return read_side_into(r, f.side); }},
    // A path already set came from "relative_bytes" (each key is read once): the exact name wins.
    {"relative", Absent::Fails,
     [](Reader& r, ReceiptFile& f) -> Status {
       fs::path text;
       if (auto s = json::read_path(r, text); !s) return s;
       if (f.relative.empty()) f.relative = std::move(text);
       return {};
     }},
    {"size", Absent::Fails, [](Reader& r, ReceiptFile& f) { return json::read_u64(r, f.size); }},
    {"blake3", Absent::Fails, [](Reader& r, ReceiptFile& f) { return json::read_text(r, f.blake3); }},
    {"relative_bytes", Absent::ObjectOnly,
     [](Reader& r, ReceiptFile& f) { return json::read_path_bytes(r, f.relative); }},
}};

Status read_receipt_file(Reader& r, ReceiptFile& f) {
  return json::read_record(r, "ReceiptFile", kReceiptFileFields, f);
}

}  // namespace

const char* file_side_name(FileSide side) {
  return side == FileSide::Right ? "right" : "left";
}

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

void put_side_field(json::Value& object, FileSide side) {
  object.set("side", json::Value::string(file_side_name(side)));
}

void write_version_field(json::Writer& w, uint32_t version) {
  w.key("version");
  w.u64(version);
}

}  // namespace tarvo
