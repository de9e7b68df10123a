// Quarantine, hard links and the Recycle Bin on extra copies named outside ASCII: each keeps its own name on
// disk, in the journal and in the messages.
#include <gtest/gtest.h>

#include "../support/foreign_names.hpp"
#include "hash/hash.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "test_files.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::foreign_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The names in `folder`, as text.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(path_text(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

struct Group {
  TempDir tmp;
  fs::path root, keep, copy;
  Digest digest{};
  UndoJournal journal;
  explicit Group(const std::string& name) {
    root = fs::canonical(tmp.path()) / "r";
    keep = root / path_from_utf8("kept " + name);
    copy = root / "copies" / path_from_utf8(name);
    write_file(keep, "same bytes\n");
    write_file(copy, "same bytes\n");
    digest = *hash_file_full(keep);
    journal = *create_undo_journal_file(tmp / "journal");
  }
};

TEST(ForeignNames, QuarantineKeepsTheNameOnDiskAndInTheJournal) {
  for (const auto& [script, name] : foreign_names()) {
    SCOPED_TRACE(script);
    Group g(name);
    const fs::path folder = local_quarantine_folder(g.keep);
    ExtraCopyOutcome out = quarantine_extra_copy(g.copy, folder, g.digest, g.journal);
    ASSERT_TRUE(out.ok) << out.message;
    const std::string quarantined = short_hash_hex(g.digest) + "__" + name;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{quarantined});
    EXPECT_EQ(out.message, "moved to " + path_text(folder / path_from_utf8(quarantined)));
    EXPECT_EQ(read_file(folder / path_from_utf8(quarantined)), "same bytes\n");
    EXPECT_FALSE(fs::exists(g.copy));
    const std::string journal = read_file(g.journal.path);
    EXPECT_NE(journal.find("__" + name + "\""), std::string::npos) << journal;
  }
}

TEST(ForeignNames, HardLinkReplacesTheCopyUnderItsOwnName) {
  std::vector<testing::ForeignName> names = foreign_names();
  names.push_back({"117 Greek letters", testing::long_greek_name()});
  for (const auto& [script, name] : names) {
    SCOPED_TRACE(script);
    Group g(name);
    ExtraCopyOutcome out = hard_link_extra_copy(g.keep, g.copy, g.digest, g.journal);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, "hard-linked to " + path_text(g.keep));
    EXPECT_EQ(names_in(g.copy.parent_path()), std::vector<std::string>{name}) << "no temporary link is left";
    auto kept = platform::stat_path(g.keep, false), linked = platform::stat_path(g.copy, false);
    ASSERT_TRUE(kept && linked);
    EXPECT_TRUE(kept->same_file(*linked));
    EXPECT_NE(read_file(g.journal.path).find(name), std::string::npos);
  }
}

// Into the Recycle Bin where the system offers one, else into the quarantine beside the kept file: either
// way the copy leaves its place and the message names it as it was.
TEST(ForeignNames, RecycleBinTakesTheCopyAwayAndNamesIt) {
  for (const auto& [script, name] : foreign_names()) {
    SCOPED_TRACE(script);
    Group g(name);
    EnvGuard env;
    env.set("XDG_DATA_HOME", path_text(g.root / "xdg").c_str());
    env.set("TARVO_DATA_DIR", path_text(g.root / "data").c_str());
    RecycleOutcome out = recycle_extra_copy(g.copy, local_quarantine_folder(g.keep), g.digest, g.journal);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_TRUE(out.message.starts_with(path_text(g.copy) + ": ")) << out.message;
    EXPECT_FALSE(fs::exists(g.copy));
  }
}

}  // namespace
}  // namespace tarvo
