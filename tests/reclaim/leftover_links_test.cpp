// The leftover links of a killed hard-link run ("{name}.{pid}-{n}.tarvo-tmp") after a rescan: the rescan
// offers such a leftover as an extra copy, and the next run links it and records it. The run's sweep never
// takes a name the run itself acted on or recorded, and it says how many names it did remove and the first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hash/hash.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::inode_of;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kContent = "same bytes\n";
// A process id no system hands out (past Linux's largest and never a Windows one in use).
const std::string kGone = "999999999";

TEST(LeftoverLinks, NamesTheNextRunRecordsStayAndTheSweptOnesAreReported) {
  struct Case {
    const char* name;
    // What the kill left beside the copy "c.txt" (its own file, with the kept file "keep") under the
    // leftover's name `left`, and the user's second name `user` of what "c.txt" then is.
    std::function<void(const fs::path& keep, const fs::path& copy, const fs::path& left,
                       const fs::path& user)>
        make;
    // The extra copies the rescan offers.
    std::function<std::vector<fs::path>(const fs::path& copy, const fs::path& left)> offered;
  };
  const Case cases[] = {
      {"killed after the exchange: the copy's name is the link, the leftover its own file",
       [](const fs::path& keep, const fs::path& copy, const fs::path& left, const fs::path& user) {
         write_file(left, kContent);
         fs::create_hard_link(keep, copy);
         fs::create_hard_link(keep, user);
       },
       [](const fs::path&, const fs::path& left) { return std::vector<fs::path>{left}; }},
      {"killed after the copy got a second name of the run's",
       [](const fs::path&, const fs::path& copy, const fs::path& left, const fs::path& user) {
         write_file(copy, kContent);
         fs::create_hard_link(copy, left);
         fs::create_hard_link(copy, user);
       },
       [](const fs::path& copy, const fs::path& left) {
         return std::vector<fs::path>{copy, left};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path keep = root / "keep.txt";
    const fs::path copy = root / "d" / "c.txt";
    const fs::path left = root / "d" / ("c.txt." + kGone + "-1.tarvo-tmp");
    const fs::path user = root / "d" / ("c.txt." + kGone + "-7.tarvo-tmp");
    write_file(keep, kContent);
    fs::create_directories(copy.parent_path());
    c.make(keep, copy, left, user);
    const RemovalGroup group{keep, c.offered(copy, left), 1, hash_file_full(keep).value()};
    auto journal = create_undo_journal_file(root / "j");
    ASSERT_TRUE(journal);

    const std::vector<GroupRemovalOutcome> out =
        remove_groups_extra_copies({&group, 1}, RemovalMode::Hardlink, *journal);
    ASSERT_EQ(out.size(), 1u);
    for (const ExtraCopyResult& r : out[0].copies) EXPECT_TRUE(r.ok) << r.line;
    auto records = read_undo_journal(journal->path);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), group.others.size());
    for (const UndoRecord& record : *records) {
      const fs::path& linked = std::get<UndoRecord::Relink>(record.change).path;
      EXPECT_EQ(inode_of(linked), inode_of(keep)) << path_text(linked) << " is on record but gone";
      EXPECT_EQ(read_file(linked), kContent);
    }
    EXPECT_EQ(inode_of(copy), inode_of(keep));
    // The user's second name went, and the run says so.
    EXPECT_FALSE(fs::exists(fs::symlink_status(user)));
    EXPECT_EQ(out[0].swept_links, 1u);
    EXPECT_EQ(out[0].first_swept_link, user);
    EXPECT_EQ(list_names(copy.parent_path()),
              (std::vector<std::string>{"c.txt", "c.txt." + kGone + "-1.tarvo-tmp"}));
  }
}

}  // namespace
}  // namespace tarvo
