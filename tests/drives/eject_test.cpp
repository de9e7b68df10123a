// The safe eject against a fake volume backend (every refusal, every failing step, the polling of the
// letter), the advice texts and errno codes, and the retire check's verdicts.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "drives/drives.hpp"

namespace tarvo {
namespace {

using platform::VolumeInfo;
using platform::VolumeKind;

// Builds a volume whose root is "/media/" plus the letter; the assess test passes a total and free
// of 0 for the slots it expects to report as holding no media.
VolumeInfo volume(char letter, VolumeKind kind, uint64_t total = 1000, uint64_t free = 500) {
  VolumeInfo v;
  v.letter = letter;
  v.root = std::string("/media/") + letter;
  v.kind = kind;
  v.total = total;
  v.free = free;
  return v;
}

// Answers from a script and writes down every call in order.
class FakeBackend final : public VolumeBackend {
 public:
  // Returned as is by list_volumes. Each eject case starts from C fixed and E removable, and its
  // setup may replace the whole list.
  std::vector<VolumeInfo> volumes;
  // Returned by system_drive_letter, which records no call. The "system drive from SystemDrive"
  // case sets it to D, so a drive other than C can be refused.
  char system = 'C';
  // An empty optional makes that step succeed. A set value is handed back through result() as the
  // step's error code, for example lock_fails = 32 makes lock_volume fail with 32.
  std::optional<uint32_t> open_fails, lock_fails, dismount_fails, eject_fails;
  std::string advice;      // the backend's own advice for a failed step
  // The first present_checks reads of logical_drive_mask still include the ejected letter's bit.
  // With 2, reads one and two show E and read three does not, so that case expects 3 mask reads
  // and 2 sleeps.
  int present_checks = 0;  // how many mask checks still find the ejected letter
  char ejected = 'E';
  // Only list, open, lock, dismount, eject and close are written here. Mask reads and sleeps are
  // counted in mask_reads and sleeps, while system_drive_letter and failure_advice leave no trace.
  std::vector<std::string> calls;
  int mask_reads = 0;
  int sleeps = 0;

  std::vector<VolumeInfo> list_volumes() override {
    calls.push_back("list");
    return volumes;
  }
  char system_drive_letter() override { return system; }
  std::expected<void, uint32_t> open_volume(char letter) override {
    calls.push_back(std::string("open ") + letter);
    return result(open_fails);
  }
  std::expected<void, uint32_t> lock_volume() override {
    calls.push_back("lock");
    return result(lock_fails);
  }
  std::expected<void, uint32_t> dismount_volume() override {
    calls.push_back("dismount");
    return result(dismount_fails);
  }
  std::expected<void, uint32_t> eject_media() override {
    calls.push_back("eject");
    return result(eject_fails);
  }
  void close_volume() override { calls.push_back("close"); }
  std::string failure_advice() const override { return advice; }
  // Bit n stands for letter 'A' + n. C is bit 2 and E is bit 4, so the mask is 0x14 while E is
  // still present and 0x4 once it is gone.
  uint32_t logical_drive_mask() override {
    ++mask_reads;
    uint32_t mask = 1u << ('C' - 'A');
    if (mask_reads <= present_checks) mask |= 1u << (ejected - 'A');
    return mask;
  }
  // Every pause between polls must be exactly 50 ms. The "still present" case expects 40 reads and
  // 40 sleeps, so polling gives up after 40 checks.
  void sleep_ms(uint32_t ms) override {
    EXPECT_EQ(ms, 50u);
    ++sleeps;
  }

 private:
  // Turns the scripted optional into the step's std::expected: a set value becomes std::unexpected
  // with that code, and an empty one becomes success.
  static std::expected<void, uint32_t> result(const std::optional<uint32_t>& fails) {
    if (fails) return std::unexpected(*fails);
    return {};
  }
};

// The full call order of a successful eject of E: one listing, then open, lock, dismount and
// eject, with close always last.
const std::vector<std::string> kAllSteps = {"list", "open E", "lock", "dismount", "eject", "close"};

// Table driven. Each case fixes the requested letter and force flag, adjusts a fresh fake through
// setup, and compares the error or report, the recorded calls and both poll counters.
TEST(EjectDriveTest, RefusalsFailuresAndPolling) {
  struct Case {
    const char* name;
    char letter;
    bool force;
    std::function<void(FakeBackend&)> setup;
    // nullopt means the eject must succeed, and the report's letter, steps and verified flag are
    // compared instead of an error text.
    std::optional<std::string> error;  // none: a report
    std::vector<std::string> calls;
    std::vector<std::string> steps;
    bool verified;
    // Expected counts of mask reads and 50 ms sleeps. Both stay 0 for every refusal and every
    // failed step, because polling only follows a successful eject.
    int mask_reads, sleeps;
  };
  const std::vector<std::string> ok_steps = {"lock volume: ok", "dismount volume: ok", "eject media: ok",
                                             "drive letter E: gone"};
  // System drive and non-letter refusals record no call, not even the listing. A failed open
  // records no close, while a failed lock or eject ends with close. A lower-case 'e' is reported
  // as 'E'.
  const Case cases[] = {
      {"lower-case letter, gone at the third check", 'e', false, [](FakeBackend& b) { b.present_checks = 2; },
       std::nullopt, kAllSteps, ok_steps, true, 3, 2},
      {"optical", 'E', false, [](FakeBackend& b) { b.volumes = {volume('E', VolumeKind::Optical)}; },
       std::nullopt, kAllSteps, ok_steps, true, 1, 0},
      {"not a letter", '1', false, {}, "'1' is not a drive letter", {}, {}, false, 0, 0},
      {"system drive refused before the list is read, also when unlisted",
       'c',
       false,
       [](FakeBackend& b) { b.volumes = {volume('E', VolumeKind::Removable)}; },
       "refusing to eject C: - that is the drive Windows runs from. Nothing was changed.",
       {},
       {},
       false,
       0,
       0},
      {"system drive from SystemDrive",
       'D',
       true,
       [](FakeBackend& b) { b.system = 'D'; },
       "refusing to eject D: - that is the drive Windows runs from. Nothing was changed.",
       {},
       {},
       false,
       0,
       0},
      {"not mounted",
       'F',
       false,
       {},
       "F: is not a mounted volume. Refresh the list; a drive that was already removed is not an error.",
       {"list"},
       {},
       false,
       0,
       0},
      {"fixed without force",
       'E',
       false,
       [](FakeBackend& b) { b.volumes = {volume('E', VolumeKind::Fixed)}; },
       "E: is a fixed volume, not removable media. Pass --force only if it really is a USB device Windows "
       "classifies as fixed. Nothing was changed.",
       {"list"},
       {},
       false,
       0,
       0},
      {"network without force",
       'E',
       false,
       [](FakeBackend& b) { b.volumes = {volume('E', VolumeKind::Network)}; },
       "E: is a network volume, not removable media. Pass --force only if it really is a USB device Windows "
       "classifies as fixed. Nothing was changed.",
       {"list"},
       {},
       false,
       0,
       0},
      {"fixed with force", 'E', true, [](FakeBackend& b) { b.volumes = {volume('E', VolumeKind::Fixed)}; },
       std::nullopt, kAllSteps, ok_steps, true, 1, 0},
      {"open fails",
       'E',
       false,
       [](FakeBackend& b) { b.open_fails = 2; },
       "could not open E: for eject — the drive letter disappeared before the request arrived — refresh the "
       "list",
       {"list", "open E"},
       {},
       false,
       0,
       0},
      {"lock refused with 5",
       'E',
       false,
       [](FakeBackend& b) { b.lock_fails = 5; },
       "eject stopped at \"lock volume\" — Windows refused: something is using the drive, or this device "
       "needs administrator rights. Press \"What's holding it?\"",
       {"list", "open E", "lock", "close"},
       {},
       false,
       0,
       0},
      {"lock refused with 32",
       'E',
       false,
       [](FakeBackend& b) { b.lock_fails = 32; },
       "eject stopped at \"lock volume\" — a program has a file open on this drive. Press \"What's holding "
       "it?\" to name it, or close it and retry",
       {"list", "open E", "lock", "close"},
       {},
       false,
       0,
       0},
      {"lock refused with the backend's own advice",
       'E',
       false,
       [](FakeBackend& b) {
         // Code 32 alone would give the "file open" text. The non-empty backend advice set next is
         // expected to replace it in the error message.
         b.lock_fails = 32;
         // describe_other_mounts builds that advice from mount point, device and an "under this
         // mount" flag. The expected message then embeds it after the step name.
         b.advice = describe_other_mounts({{"/home/u/photos", "/dev/sdb1", false}});
       },
       "eject stopped at \"lock volume\" — this disk is also mounted at /home/u/photos (/dev/sdb1) — "
       "ejecting "
       "it would pull the medium from under them. Fix: unmount them first, then eject again. Nothing was "
       "changed.",
       {"list", "open E", "lock", "close"},
       {},
       false,
       0,
       0},
      {"eject refused after the dismount",
       'E',
       false,
       [](FakeBackend& b) { b.eject_fails = 87; },
       "eject stopped at \"eject media\" — this Windows version does not support ejecting that device",
       {"list", "open E", "lock", "dismount", "eject", "close"},
       {},
       false,
       0,
       0},
      {"letter still present after every check",
       'E',
       false,
       [](FakeBackend& b) { b.present_checks = 1000; },
       std::nullopt,
       kAllSteps,
       {"lock volume: ok", "dismount volume: ok", "eject media: ok", "drive letter E: still present"},
       false,
       40,
       40},
  };
  // The default volume list is set before setup runs, so a case can replace it. The "optical"
  // case, for example, leaves E as the only volume.
  for (const Case& c : cases) {
    FakeBackend b;
    b.volumes = {volume('C', VolumeKind::Fixed), volume('E', VolumeKind::Removable)};
    if (c.setup) c.setup(b);
    auto outcome = eject_drive(b, c.letter, c.force);
    if (c.error) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), *c.error) << c.name;
    } else {
      // On failure, the error text is printed so a wrong refusal is visible in the test output.
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->letter, 'E') << c.name;
      EXPECT_EQ(outcome->steps, c.steps) << c.name;
      EXPECT_EQ(outcome->verified, c.verified) << c.name;
    }
    // Calls and both counters are compared whether the eject succeeded or failed. This is how the
    // test proves that a refusal touched nothing and that a failure still closed the volume.
    EXPECT_EQ(b.calls, c.calls) << c.name;
    EXPECT_EQ(b.mask_reads, c.mask_reads) << c.name;
    EXPECT_EQ(b.sleeps, c.sleeps) << c.name;
  }
}

// Codes without their own advice, such as 1117 and 0, fall back to "Windows error" followed by the
// number.
TEST(EjectDriveTest, AdviceForEveryCode) {
  const std::pair<uint32_t, const char*> cases[] = {
      {2, "the drive letter disappeared before the request arrived — refresh the list"},
      {5,
       "Windows refused: something is using the drive, or this device needs administrator rights. Press "
       "\"What's holding it?\""},
      {19, "the card's write-protect switch is on — slide it to unlock and retry"},
      {21, "the drive reports not ready — re-seat it and retry"},
      {32,
       "a program has a file open on this drive. Press \"What's holding it?\" to name it, or close it and "
       "retry"},
      {87, "this Windows version does not support ejecting that device"},
      {1224,
       "another program has a handle on the device — close it (or Tarvo's \"Close blocker\") and retry"},
      {1117, "Windows error 1117"},
      {0, "Windows error 0"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(describe_eject_error(code), text) << code;
}

// Mounts are joined by ", " in the order given. A true third field adds ", under this mount" after
// the device, and the sentence ends with the fix and "Nothing was changed."
TEST(EjectDriveTest, OtherMountsAdviceNamesEachMount) {
  EXPECT_EQ(describe_other_mounts({{"/home/u/photos", "/dev/sdb1", false},
                                   {"/media/u/STICK", "/dev/sdb1", true},
                                   {"/media/u/DATA 2", "/dev/sdb2", false}}),
            "this disk is also mounted at /home/u/photos (/dev/sdb1), /media/u/STICK (/dev/sdb1, under this "
            "mount), /media/u/DATA 2 (/dev/sdb2) — ejecting it would pull the medium from under them. Fix: "
            "unmount them first, then eject again. Nothing was changed.");
}

// Several errno values fold onto one Windows-style code so they share its advice. ENOSPC has no
// mapping and is passed through as its own value.
TEST(EjectDriveTest, ErrnoValuesMapToTheAdviceCodes) {
  const std::pair<int, uint32_t> cases[] = {
      {ENOENT, 2},      {ENODEV, 2},
      {ENXIO, 2},       {EACCES, 5},
      {EPERM, 5},       {EROFS, 19},
      {EIO, 21},        {EBUSY, 32},
      {EINVAL, 87},     {ENOTTY, 87},
      {EOPNOTSUPP, 87}, {ENOSYS, 87},
      {ETXTBSY, 1224},  {ENOSPC, static_cast<uint32_t>(ENOSPC)},
#ifdef ENOMEDIUM  // Linux only
      {ENOMEDIUM, 21},
#endif
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(eject_error_code(err), code) << err;
}

// One fake holds every kind of volume. Removable and optical volumes with a total and free of 0
// are expected to read as empty slots.
TEST(AssessDriveTest, VerdictForEveryKindAndRequest) {
  FakeBackend b;
  b.volumes = {volume('C', VolumeKind::Fixed),           volume('E', VolumeKind::Removable),
               volume('F', VolumeKind::Removable, 0, 0), volume('G', VolumeKind::Optical),
               volume('H', VolumeKind::Optical, 0, 0),   volume('K', VolumeKind::Fixed),
               volume('N', VolumeKind::Network, 0, 0),   volume('X', VolumeKind::Other)};
  // Each entry is the request, the letter expected in check.requested (upper-cased, or unchanged
  // when it is not a letter) and the verdict text. 'Q' is absent from the list, so it is not
  // found.
  const std::tuple<char, char, const char*> cases[] = {
      {'c', 'C', "system drive — never eject"},
      {'e', 'E', "ready to eject"},
      {'F', 'F', "no media in the slot — nothing to eject"},
      {'G', 'G', "ready to eject"},
      {'H', 'H', "no media in the slot — nothing to eject"},
      {'K', 'K', "fixed disk — eject needs --force"},
      {'N', 'N', "network volume — not ejectable"},
      {'X', 'X', "not ejectable — eject needs --force"},
      {'Q', 'Q', "not found"},
      {'1', '1', "not a drive letter"},
  };
  for (const auto& [request, requested, verdict] : cases) {
    DriveCheck check = assess_drive(b, request);
    EXPECT_EQ(check.requested, requested) << request;
    EXPECT_EQ(check.verdict, verdict) << request;
  }
  // The system drive wins over its kind, whatever Windows reports.
  b.system = 'E';
  // E is listed as removable, yet once it is the system drive the verdict is the refusal, which
  // shows the system-drive check comes before the kind.
  EXPECT_EQ(assess_drive(b, 'E').verdict, "system drive — never eject");
  // Assessing never opens or changes anything.
  for (const std::string& call : b.calls) EXPECT_EQ(call, "list");
}

}  // namespace
}  // namespace tarvo
