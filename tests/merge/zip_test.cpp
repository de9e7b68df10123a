/*
 * Checks read_zip_central_directory, which gives an archive's entry count or a message naming what
 * is wrong, against zip bytes built by hand. The helpers write the little-endian fields of the
 * end-of-central-directory record and of central directory entries. Their declared lengths can
 * differ from the bytes actually appended, so a test can describe a broken archive. One table
 * covers size, a missing record, zip64 markers, truncation and bad signatures, and a second test
 * pins how far back from the end the record is sought.
 */
#include <gtest/gtest.h>

#include <string>

#include "merge/merge.hpp"

namespace tarvo {
namespace {

// Appends the low 16 bits of v, low byte first: 0x0102 adds 0x02 then 0x01. Higher bits are
// dropped, so 0x10001 is written as 1.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8 & 0xFF));
}
// Writes the low half and then the high half, which gives the 32-bit little-endian order the zip
// format uses.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Builds the 22-byte end record: a 4-byte signature, four 16-bit fields, two 32-bit fields and the
// comment length. comment_len is written as given, separately from comment, so a record can claim
// more comment than follows it.
std::string end_record(uint32_t entries, uint32_t dir_offset, uint32_t comment_len,
                       std::string comment = "") {
  std::string s = "PK\x05\x06";
  put16(s, 0);  // this disk
  put16(s, 0);  // disk with the directory
  // The same count fills both the per-disk and the total entry fields.
  put16(s, entries);
  put16(s, entries);
  put32(s, 0);  // directory size (not read)
  put32(s, dir_offset);
  put16(s, comment_len);
  return s + comment;
}

// Builds a 46-byte central directory header followed by its name, extra field and comment. Every
// fixed field the reader is not expected to use is zero.
std::string dir_entry(std::string name, std::string extra = "", std::string comment = "",
                      uint32_t name_len = 0) {
  std::string s = "PK\x01\x02";
  s.append(24, '\0');
  // A nonzero name_len replaces the real name length, so a header can claim a name longer than the
  // bytes after it.
  put16(s, name_len ? name_len : static_cast<uint32_t>(name.size()));
  put16(s, static_cast<uint32_t>(extra.size()));
  put16(s, static_cast<uint32_t>(comment.size()));
  s.append(12, '\0');
  return s + name + extra + comment;
}

TEST(ZipCheckTest, CountsEntriesOrNamesWhatIsWrong) {
  const std::string two = dir_entry("a.txt", "xx", "c") + dir_entry("dir/b.bin");
  // A local header signature plus 40 filler bytes. These 44 bytes are what the directory offset in
  // the next cases must skip.
  const std::string local = std::string("PK\x03\x04", 4) + std::string(40, 'L');
  struct Case {
    const char* what;
    std::string data;
    std::expected<uint64_t, std::string> want;
  };
  // 21 bytes is one short of the 22-byte end record. In "comment past the end", the inner record's
  // 22 bytes plus "zz" are exactly the 24 comment bytes the outer record declares. 0xFFFFFFFE is
  // one below the zip64 marker, so it is taken as a real offset lying past the data. The 50 zero
  // bytes exceed a 46-byte header, so entry 0 fails on its signature rather than its length. Entry
  // numbers count from zero.
  const Case cases[] = {
      {"21 bytes", std::string(21, 'P'), std::unexpected("too small to be a zip archive")},
      {"no end record", std::string(22, '\0'),
       std::unexpected("no zip end-of-central-directory record found")},
      {"empty archive", end_record(0, 0, 0), 0},
      {"two entries after local data", local + two + end_record(2, static_cast<uint32_t>(local.size()), 0),
       2},
      {"end record with its comment", dir_entry("a") + end_record(1, 0, 3, "hey"), 1},
      // The later record's comment would run past the data, so the search goes on backwards.
      {"comment past the end", end_record(0, 0, 24, end_record(5, 0, 100) + "zz"), 0},
      {"zip64 entry count", end_record(0xFFFF, 0, 0),
       std::unexpected("zip64 archives are not supported yet; compare these two files with the chunk view")},
      {"zip64 offset", end_record(1, 0xFFFFFFFF, 0),
       std::unexpected("zip64 archives are not supported yet; compare these two files with the chunk view")},
      {"truncated directory", dir_entry("a") + end_record(2, 0, 0),
       std::unexpected("central directory ends early at entry 1")},
      {"offset near 4 GiB", end_record(1, 0xFFFFFFFE, 0),
       std::unexpected("central directory ends early at entry 0")},
      {"mismatched signature", std::string(50, '\0') + end_record(1, 0, 0),
       std::unexpected("central directory signature mismatch at entry 0")},
      {"name past the end", dir_entry("abc", "", "", 1000) + end_record(1, 0, 0),
       std::unexpected("entry name runs past the end of the archive")},
  };
  // Each failure is labelled with its case name.
  for (const Case& c : cases) EXPECT_EQ(read_zip_central_directory(c.data), c.want) << c.what;
}

TEST(ZipCheckTest, EndRecordIsSoughtOnlyWithinTheLargestCommentOfTheEnd) {
  // At the farthest place a record can sit (a full 65,535-byte comment after it) it is found...
  std::string farthest = end_record(0, 0, 65535, std::string(65535, 'c'));
  // The record sits at offset 0 of 65,557 bytes, exactly 22 + 65,535 from the end.
  EXPECT_EQ(read_zip_central_directory(farthest), 0u);
  // ...one byte farther it is not, whatever follows.
  std::string beyond = end_record(0, 0, 0) + std::string(65536, 'c');
  // Here the data is 65,558 bytes, so offset 0 lies one byte before the searched tail, and the
  // trailing 'c' bytes hold no signature.
  EXPECT_EQ(read_zip_central_directory(beyond).error(), "no zip end-of-central-directory record found");
}

}  // namespace
}  // namespace tarvo
