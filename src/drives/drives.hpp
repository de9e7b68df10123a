// Drives: the safe eject of a volume, the question which process holds a drive, and the check of a drive
// before it is retired. Everything the eject asks of the system goes through a small volume backend, so the
// algorithm runs against a fake in tests and against the machine's volumes otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "platform/devices.hpp"
#include "platform/platform.hpp"

namespace tarvo {

// ---- safe eject ----

// The outcome of an eject the system accepted.
struct EjectReport {
  std::vector<std::string> steps;  // "lock volume: ok", ..., "drive letter E: gone" (four lines)
  char letter = 'A';               // upper-case
  bool verified = false;           // the letter disappeared within the polling window
};

// Windows error codes that have advice of their own.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorUserMappedFile = 1224;

// Polling of the drive letter after the eject: at most this many checks, with this pause after each check
// that still finds the letter.
inline constexpr int kEjectPollChecks = 40;
inline constexpr uint32_t kEjectPollPauseMs = 50;

// What the eject needs of the system. A failing step answers with a Windows error code.
class VolumeBackend {
 public:
  virtual ~VolumeBackend() = default;
  virtual std::vector<platform::VolumeInfo> list_volumes() = 0;
  virtual char system_drive_letter() = 0;
  // Opens the volume of `letter` for the three steps below; close_volume ends what it opened.
  virtual std::expected<void, uint32_t> open_volume(char letter) = 0;
  virtual std::expected<void, uint32_t> lock_volume() = 0;
  virtual std::expected<void, uint32_t> dismount_volume() = 0;
  virtual std::expected<void, uint32_t> eject_media() = 0;
  virtual void close_volume() = 0;
  // Advice for the step that failed last when the backend knows more than its error code tells (what
  // stands in the way and how to clear it); empty to use the code's own advice.
  virtual std::string failure_advice() const { return {}; }
  // Bit 0 is A, bit 25 is Z: the letters mounted now.
  virtual uint32_t logical_drive_mask() = 0;
  virtual void sleep_ms(uint32_t ms) = 0;
};

// The machine's volumes. On Linux as root the lock is a check that the volume's disk is mounted nowhere else
// (no bind mount of it, no other partition of the disk: the eject takes the whole medium) and that no
// process (this one included) holds a file, a working folder or a mapping under the mount point, followed by
// a flush of its file system; the dismount is a plain unmount (never lazy, never forced); the eject goes to
// the volume's disk. As an ordinary user the eject goes through udisks2 (the desktop's way): the lock checks
// that nothing holds any mounted file system of the disk and flushes the volume, the dismount asks udisks2
// to unmount every one of them, and the eject asks it to eject and power off the drive (a loop device is
// detached). udisks2's "busy" and "not authorised" answers take the advice of codes 32 and 5.
std::unique_ptr<VolumeBackend> system_volume_backend();

// The Windows error code an errno value of the Linux backend stands for: ENOENT, ENODEV and ENXIO 2,
// EACCES and EPERM 5, EROFS 19, ENOMEDIUM and EIO 21, EBUSY 32, EINVAL, ENOTTY, EOPNOTSUPP and ENOSYS 87,
// ETXTBSY 1224; any other value is passed through.
uint32_t eject_error_code(int err);

// Ejects the volume of `letter` (either case): refuses a non-letter, the system drive, an unmounted letter
// and (without `force`) every volume that is not removable or optical; then locks, dismounts and ejects
// it and polls until its letter is gone. A refusal or a failing step returns only the error text.
std::expected<EjectReport, std::string> eject_drive(VolumeBackend& backend, char letter, bool force);
std::expected<EjectReport, std::string> eject_drive(char letter, bool force);

// The advice for the Windows error code of a failed open or step.
std::string describe_eject_error(uint32_t code);
// The advice of a lock refused because the disk is also mounted elsewhere; names every such mount.
std::string describe_other_mounts(const std::vector<platform::OtherMount>& others);

// ---- holder probe ----

// How long a probe may run before it is killed and reported as timed out.
inline constexpr std::chrono::milliseconds kHolderProbeTimeout{60000};

// Whether "Tarvo.ps1" or "Quendix.ps1" exists in `folder`.
bool has_holder_script(const fs::path& folder);

// The first folder that holds a probe script: TARVO_DIR (else TALVERIN_TARVO; only an absolute folder, and
// an empty value counts as unset), then "Tarvo", "Quendix" and "../Quendix" beside the executable, then the
// extra search folder. None when no candidate holds one.
std::optional<fs::path> find_holder_script_dir();

// The extra search folder of the probe script (absolute; unset by default). An empty path unsets it.
void set_holder_script_extra_dir(const fs::path& folder);

// The PowerShell the probe starts, named without a folder so the search for executables finds it:
// "powershell.exe" on Windows, "pwsh" elsewhere.
const char* holder_probe_program();

// Runs the probe script for `letter` through PowerShell and returns its trimmed output as the holder
// report, or a text that says why no report could be had (no script, no PowerShell, no output, time-out).
std::expected<std::string, std::string> probe_drive_holders(
    char letter, std::chrono::milliseconds timeout = kHolderProbeTimeout);

// ---- retire check ----

struct DriveCheck {
  char requested = 'A';  // upper-cased when it was a lower-case ASCII letter
  std::string verdict;   // one short line
};

// Whether the drive of `letter` can be ejected safely, as one verdict line. Read-only; never fails.
DriveCheck assess_drive(VolumeBackend& backend, char letter);
DriveCheck assess_drive(char letter);

}  // namespace tarvo
