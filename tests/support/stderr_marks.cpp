// With TARVO_TEST_STDERR_MARKS set, each test's name goes to standard error as the test starts, and a last
// line when all have run. What the process's own surroundings write there (Wine's heap checks under
// scripts/test-windows.sh) then falls between the marks of the test that was running.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class StderrMarks : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::fprintf(stderr, "[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
    std::fflush(stderr);
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::fprintf(stderr, "[ END      ] every test has run\n");
    std::fflush(stderr);
  }
};

const bool kStderrMarks = [] {
  const char* on = std::getenv("TARVO_TEST_STDERR_MARKS");
  if (on && *on) ::testing::UnitTest::GetInstance()->listeners().Append(new StderrMarks);
  return true;
}();

}  // namespace
