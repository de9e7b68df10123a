// Compare, verified copy with its receipt, and mirror on files named outside ASCII: every row, copy and
// receipt line carries the name as it is on disk, and every one of those files can be read.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/foreign_names.hpp"
#include "../support/fs_fixture.hpp"
#include "compare/compare.hpp"
#include "custody/custody.hpp"
#include "platform/platform.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::foreign_names;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

struct Sides {
  TempDir tmp;
  EnvGuard env;
  Sides() {
    env.set("TARVO_DATA_DIR", path_text(tmp / "data").c_str());
    env.set("XDG_DATA_HOME", path_text(tmp / "xdg").c_str());
    fs::create_directories(a());
    fs::create_directories(b());
  }
  fs::path a() const { return tmp / "cmpA"; }
  fs::path b() const { return tmp / "cmpB"; }
  CompareReport compare() const {
    ScanProgress progress;
    auto r = compare_folders(CompareRequest{a(), b(), false}, progress);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : CompareReport{};
  }
};

const char* kind_name(CompareRowKind k) {
  switch (k) {
    case CompareRowKind::Missing:
      return "missing";
    case CompareRowKind::Duplicate:
      return "duplicate";
    case CompareRowKind::Unverified:
      return "unverified";
  }
  return "?";
}

fs::path under(const fs::path& root, const std::string& folder, const std::string& name) {
  return root / path_from_utf8(folder) / path_from_utf8(name);
}

std::string rel(const std::string& folder, const std::string& name) {
  return path_text(path_from_utf8(folder) / path_from_utf8(name));
}

// Every name in every kind of row: the same bytes on both sides, changed bytes, only in A (missing), only in
// B under another folder with A's bytes (duplicates both ways), and only in A beside an unreadable file of
// B with the same length (unverified).
TEST(ForeignNames, CompareFindsEveryKindOfRowUnderTheNamesOnDisk) {
  for (const auto& [script, name] : foreign_names()) {
    SCOPED_TRACE(script);
    Sides s;
    write_file(under(s.a(), "same", name), "same bytes");
    write_file(under(s.b(), "same", name), "same bytes");
    write_file(under(s.a(), "changed", name), "left");
    write_file(under(s.b(), "changed", name), "right!");
    write_file(under(s.a(), "only-in-A", name), "only here, nowhere else");
    write_file(under(s.a(), "moved", name), "moved bytes");
    write_file(under(s.b(), "moved-to", name), "moved bytes");
    write_file(under(s.a(), "unverified", name), "sixteen bytes!!!");
    write_file(under(s.b(), "locked", name), "SIXTEEN BYTES???");
    platform::FaultGuard locked("open", under(s.b(), "locked", name), EACCES);
    const CompareReport r = s.compare();

    ASSERT_EQ(r.in_sync.size(), 1u);
    EXPECT_EQ(path_text(r.in_sync[0].relative), rel("same", name));
    EXPECT_EQ(path_text(r.in_sync[0].right_path), path_text(under(s.b(), "same", name)));
    ASSERT_EQ(r.changed.size(), 1u);
    EXPECT_EQ(path_text(r.changed[0].left_path), path_text(under(s.a(), "changed", name)));

    std::vector<std::string> left, right;
    for (const CompareRow& row : r.only_left)
      left.push_back(std::string(kind_name(row.kind)) + " " + path_text(row.relative));
    for (const CompareRow& row : r.only_right)
      right.push_back(std::string(kind_name(row.kind)) + " " + path_text(row.relative));
    EXPECT_EQ(left, (std::vector<std::string>{"duplicate " + rel("moved", name),
                                              "missing " + rel("only-in-A", name),
                                              "unverified " + rel("unverified", name)}));
    EXPECT_EQ(right, (std::vector<std::string>{"unverified " + rel("locked", name),
                                               "duplicate " + rel("moved-to", name)}));
    const auto dup = std::find_if(r.only_left.begin(), r.only_left.end(), [](const CompareRow& row) {
      return row.kind == CompareRowKind::Duplicate;
    });
    ASSERT_NE(dup, r.only_left.end());
    ASSERT_TRUE(dup->other_path);
    EXPECT_EQ(path_text(*dup->other_path), path_text(under(s.b(), "moved-to", name)));
    EXPECT_EQ(r.only_left_unverified + r.only_right_unverified, 2u);
    EXPECT_GE(locked.hits(), 1);
  }
}

// The copy lands under the same names, its receipt lists them and checks out, and a mirror then leaves the
// target exact.
TEST(ForeignNames, CopyReceiptAndMirrorKeepTheNames) {
  for (const auto& [script, name] : foreign_names()) {
    SCOPED_TRACE(script);
    Sides s;
    write_file(under(s.a(), "only-in-A", name), "to be copied");
    write_file(under(s.a(), "also-only-in-A", name), "to be mirrored");
    write_file(under(s.a(), "both", name), "the same");
    write_file(under(s.b(), "both", name), "the same");

    CopyPlan plan = build_copy_plan(s.compare(), CopyDirection::ToRight);
    // Only the first file goes by the copy; the mirror brings the other one.
    std::erase_if(plan.items,
                  [&](const CopyItem& i) { return path_text(i.relative) != rel("only-in-A", name); });
    ASSERT_EQ(plan.items.size(), 1u);
    const fs::path receipt = s.b() / ".tarvo" / path_from_utf8("receipt " + name + ".json");
    ScanProgress progress;
    auto copied = run_verified_copy(plan, receipt, progress);
    ASSERT_TRUE(copied) << copied.error().chain();
    EXPECT_TRUE(copied->failures.empty()) << copied->failures[0].message;
    ASSERT_EQ(copied->copied.size(), 1u);
    EXPECT_EQ(path_text(copied->copied[0].destination), path_text(under(s.b(), "only-in-A", name)));
    EXPECT_EQ(read_all(under(s.b(), "only-in-A", name)), "to be copied");
    EXPECT_NE(read_all(*copied->journal).find(name), std::string::npos) << "the journal names the copy";

    auto check = verify_receipt(receipt);
    ASSERT_TRUE(check) << check.error().chain();
    EXPECT_EQ(check->checked, 1u);
    EXPECT_EQ(check->ok, 1u);
    EXPECT_TRUE(check->issues.empty());
    EXPECT_NE(read_all(receipt).find(name), std::string::npos) << "the receipt names the file as it is";

    ScanProgress mirror_progress;
    auto mirrored = mirror_folders(build_mirror_plan(s.compare(), 0, false), false, mirror_progress);
    ASSERT_TRUE(mirrored) << mirrored.error().chain();
    EXPECT_EQ(mirrored->copied, 1u);
    EXPECT_EQ(mirrored->copy_failed, 0u);
    EXPECT_TRUE(mirrored->exact);
    EXPECT_EQ(read_all(under(s.b(), "also-only-in-A", name)), "to be mirrored");
  }
}

}  // namespace
}  // namespace tarvo
