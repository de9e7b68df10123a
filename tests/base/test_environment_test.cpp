// Every test starts in an environment of its own (tests/support/test_environment.cpp): whatever folders the
// starter's environment names (a user's operator inbox, data folder, XDG folders), each place the program
// keeps its data lies in the test's own temporary folder, and no operator inbox is named.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../support/fs_fixture.hpp"
#include "feedback/feedback.hpp"
#include "hash/hash.hpp"
#include "journal/journal.hpp"
#include "platform/platform.hpp"
#include "reclaim/reclaim.hpp"
#include "snapshot/snapshot.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {
namespace {

bool below(const fs::path& inner, const fs::path& outer) {
  const std::string in = path_text(fs::weakly_canonical(inner));
  const std::string out = path_text(fs::weakly_canonical(outer));
  return in.size() > out.size() && in.compare(0, out.size(), out) == 0 &&
         (in[out.size()] == '/' || in[out.size()] == '\\');
}

TEST(TestEnvironment, EveryDataFolderOfTheProgramIsTheTestsOwn) {
  const fs::path own = fs::temp_directory_path();
  const std::optional<fs::path> places[] = {
      resolve_feedback_dir(),         hash_cache_path(),
      telemetry::resolve_usage_dir(), resolve_data_dir(),
      app_data_quarantine_folder(),   undo_journal_folders().base,
      platform::local_app_data_dir(),
  };
  for (size_t i = 0; i < std::size(places); ++i) {
    SCOPED_TRACE("place " + std::to_string(i));
    ASSERT_TRUE(places[i].has_value());
    EXPECT_TRUE(below(*places[i], own)) << path_text(*places[i]) << " is not below " << path_text(own);
  }
  EXPECT_EQ(find_operator_inbox_from(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tarvo
