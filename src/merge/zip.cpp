/*
 * Counts the entries of a zip archive held in memory, so that a merged output can be checked as a
 * zip. It first finds the end record near the end of the bytes, then walks the central directory
 * that record points to. Fields are read little-endian through the two helpers, each only after a
 * length check covers it.
 */
#include "merge/merge.hpp"

namespace tarvo {

namespace {

constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kEntryHeaderSize = 46;
// The end record sits within its own size plus the largest comment (65,535 bytes) of the end.
constexpr uint64_t kEndSearchSpan = kEndRecordSize + 65535;

uint32_t u16_at(std::string_view d, uint64_t at) {
  return static_cast<uint8_t>(d[at]) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8;
}

uint32_t u32_at(std::string_view d, uint64_t at) {
  return u16_at(d, at) | u16_at(d, at + 2) << 16;
}

}  // namespace

std::expected<uint64_t, std::string> read_zip_central_directory(std::string_view data) {
  // All positions are 64-bit: offsets and lengths read from the archive are added without overflow.
  const uint64_t len = data.size();
  if (len < kEndRecordSize) return std::unexpected("too small to be a zip archive");

  const uint64_t lowest = len > kEndSearchSpan ? len - kEndSearchSpan : 0;
  std::optional<uint64_t> end_at;
  // Scans backwards from the last place a whole end record fits, so for 100 bytes e runs from 78
  // down to 0 and the last matching record wins.
  for (uint64_t e = len - kEndRecordSize + 1; e-- > lowest;) {
    if (u32_at(data, e) != 0x06054b50) continue;
    // A candidate whose stated comment would run past the data is skipped as a false match.
    if (e + kEndRecordSize + u16_at(data, e + 20) > len) continue;
    end_at = e;
    break;
  }
  if (!end_at) return std::unexpected("no zip end-of-central-directory record found");

  const uint64_t entries = u16_at(data, *end_at + 10);
  const uint64_t dir_offset = u32_at(data, *end_at + 16);
  // These all-ones values mark a zip64 archive, whose real count and offset are stored elsewhere.
  if (entries == 0xFFFF || dir_offset == 0xFFFFFFFF)
    return std::unexpected(
        "zip64 archives are not supported yet; compare these two files with the chunk view");

  uint64_t p = dir_offset;
  for (uint64_t i = 0; i < entries; ++i) {
    if (p + kEntryHeaderSize > len)
      return std::unexpected(
          strprintf("central directory ends early at entry %llu", static_cast<unsigned long long>(i)));
    if (u32_at(data, p) != 0x02014b50)
      return std::unexpected(strprintf("central directory signature mismatch at entry %llu",
                                       static_cast<unsigned long long>(i)));
    const uint64_t name_len = u16_at(data, p + 28);
    const uint64_t extra_len = u16_at(data, p + 30);
    const uint64_t comment_len = u16_at(data, p + 32);
    // Only the name must fit here; p then moves past name, extra field and comment to the next
    // header, which the check above tests again.
    if (p + kEntryHeaderSize + name_len > len)
      return std::unexpected("entry name runs past the end of the archive");
    p += kEntryHeaderSize + name_len + extra_len + comment_len;
  }
  return entries;
}

}  // namespace tarvo
