#include <gtest/gtest.h>

#include <cerrno>

#include "base/base.hpp"

extern "C" {
#include "blake3.h"
}

namespace tarvo {
namespace {

TEST(ErrorTest, ChainJoinsOutermostFirst) {
  Error e = Error("disk full").with_context("writing x.json").with_context("saving checkpoint");
  EXPECT_EQ(e.chain(), "saving checkpoint: writing x.json: disk full");
  EXPECT_EQ(e.message(), "saving checkpoint");
  EXPECT_EQ(Error().chain(), "");
}

// The reason reads before the remedy: a layer's "Fix:" sentence moves after the causes below it.
TEST(ErrorTest, ChainPutsTheCauseBeforeTheFix) {
  struct Case {
    Error error;
    const char* chain;
  };
  const Case cases[] = {
      {Error("No space left on device").with_context("saving x.json. Fix: free some space, then save again."),
       "saving x.json: No space left on device. Fix: free some space, then save again."},
      // A cause that ends its sentence itself gets no second full stop.
      {Error("the disk is full.").with_context("saving x.json. Fix: free some space."),
       "saving x.json: the disk is full. Fix: free some space."},
      // Two layers with their own fixes: each cause precedes the fix of the layer it explains.
      {Error("Not a directory")
           .with_context("creating folder f. Fix: pick another folder.")
           .with_context("the receipt could not be written. Fix: run the copy again."),
       "the receipt could not be written: creating folder f: Not a directory. Fix: pick another folder. Fix: "
       "run the copy again."},
      // A layer without a fix keeps its place; a lone layer is unchanged.
      {Error("Permission denied").with_context("reading a.txt").with_context("saving. Fix: retry."),
       "saving: reading a.txt: Permission denied. Fix: retry."},
      {Error("saving. Fix: retry."), "saving. Fix: retry."},
      // A layer that quotes another message with its own fix: only the layer's closing fix moves.
      {Error("disk full")
           .with_context("3 failed (the first: a.txt. Fix: free space), receipt lost. Fix: retry."),
       "3 failed (the first: a.txt. Fix: free space), receipt lost: disk full. Fix: retry."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.chain(), c.chain);
}

// The errno values the platform layer maps Windows errors to read the same on every system (the Windows C
// runtime alone would call them "Unknown error").
TEST(ErrorTest, ErrnoTextsOfMappedSystemErrors) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory"},
      {ELOOP, "Too many levels of symbolic links"},
      {EOPNOTSUPP, "Operation not supported"},
      {ETXTBSY, "Text file busy"},
  };
  for (auto [err, want] : cases) EXPECT_EQ(errno_text(err), want) << err;
}

TEST(TextTest, FormatGrouped) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0"},
                                                    {999, "999"},
                                                    {1000, "1,000"},
                                                    {1234567, "1,234,567"},
                                                    {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (auto [n, want] : cases) EXPECT_EQ(format_grouped(n), want) << n;
}

TEST(TextTest, SizeAndDurationTexts) {
  EXPECT_EQ(format_size(0), "0 B");
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.0 KiB");
  EXPECT_EQ(format_size(1536), "1.5 KiB");
  EXPECT_EQ(format_size(5ull << 30), "5.0 GiB");
  EXPECT_EQ(format_size(3ull << 50), "3072.0 TiB");  // never past TiB
  EXPECT_EQ(format_duration_ms(999), "999 ms");
  EXPECT_EQ(format_duration_ms(1000), "1.0 s");
  EXPECT_EQ(format_duration_ms(59999), "60.0 s");
  EXPECT_EQ(format_duration_ms(60000), "1m 00s");
  EXPECT_EQ(format_duration_ms(125500), "2m 05s");
}

TEST(TextTest, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_chars("abcdefg", 6), "abcde...");
  EXPECT_EQ(truncate_chars("ääääää", 6), "ääääää");
  EXPECT_EQ(truncate_chars("äöüäöüx", 6), "äöüäö...");
}

TEST(Utf8Test, ValidityAndLossyText) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("bad\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
#ifdef _WIN32  // a Windows name is UTF-16: one without exact text holds an unpaired surrogate
  const fs::path odd(std::wstring(L"dir/x\xD800.txt"));
#else  // a Linux name is bytes: one without exact text holds bytes that are not UTF-8
  const fs::path odd("dir/x\xFE.txt");
#endif
  EXPECT_EQ(path_text(odd), "dir/x\xEF\xBF\xBD.txt");
  EXPECT_FALSE(path_utf8(odd).has_value());
  EXPECT_EQ(path_utf8(fs::path("/tmp/ok")).value(), "/tmp/ok");
}

TEST(UnicodeLowerTest, FullLowerCasing) {
  EXPECT_EQ(to_lower_unicode("C:\\Docs\\Report.PDF"), "c:\\docs\\report.pdf");
  EXPECT_EQ(to_lower_unicode("ÄÖÜ ΑΒΓ ДЖ"), "äöü αβγ дж");
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to i + combining dot
  EXPECT_EQ(to_lower_unicode("ΟΔΟΣ"), "οδος");           // final sigma
  EXPECT_EQ(to_lower_unicode("ΣΑ"), "σα");
  EXPECT_EQ(to_lower_unicode("ß"), "ß");
}

TEST(TextTest, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("  \t x y \n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0"
                               "abc"
                               "\xE3\x80\x80"),
            "abc");
  EXPECT_EQ(trim_unicode_space(""), "");
}

TEST(Blake3Test, EmptyInputDigest) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, sizeof out);
  std::string hex;
  for (uint8_t b : out) hex += strprintf("%02x", b);
  EXPECT_EQ(hex, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace tarvo
