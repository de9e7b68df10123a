/*
 * Ejects a volume safely and judges whether a drive may be ejected, both through a VolumeBackend.
 * eject_drive checks the letter, the system drive, the volume list and the kind, then calls
 * open_volume, runs the three kSteps in order through member pointers, calls close_volume and
 * polls logical_drive_mask until the letter's bit clears. SystemVolumeBackend keeps the mount
 * point, the device and, off Windows, a udisks2 bus and disk from open_volume until close_volume,
 * so every step depends on a successful open. Errno values are turned into Windows codes so
 * describe_eject_error gives one set of advice on every platform.
 */
#include <cerrno>
#include <thread>

#include "drives/drives.hpp"
#include "platform/devices.hpp"
#include "platform/udisks.hpp"

namespace tarvo {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Only ASCII a–z shift; any other byte comes back unchanged, so the letter test after it still
// rejects it.
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Fixed, Network and Other count as not ejectable, and eject_drive then needs force.
bool ejectable_kind(platform::VolumeKind k) {
  return k == platform::VolumeKind::Removable || k == platform::VolumeKind::Optical;
}

// Between open_volume and close_volume it holds the mount point and either an open device
// (Windows, or root elsewhere) or a udisks2 bus and disk (an ordinary user off Windows); the step
// methods dereference whichever was set.
class SystemVolumeBackend final : public VolumeBackend {
 public:
  std::vector<platform::VolumeInfo> list_volumes() override { return platform::list_volumes(); }
  char system_drive_letter() override { return platform::system_drive_letter(); }

  std::expected<void, uint32_t> open_volume(char letter) override {
    // Clears whatever an earlier open left, so a reused backend starts fresh.
    close_volume();
    advice_.clear();
    // There is no break, so when two listed volumes share the letter the last one's root path is
    // kept.
    for (const platform::VolumeInfo& v : platform::list_volumes()) {
      if (v.letter == letter) mount_point_ = platform::volume_root_path(v);
    }
    // An unlisted letter answers code 2, whose advice asks for a refresh of the list.
    if (!mount_point_) return std::unexpected(kErrorFileNotFound);
#if !defined(_WIN32)
    // Only root may unmount by itself; an ordinary user asks udisks2, as the desktop's file manager does.
    if (!platform::running_as_root()) return open_through_udisks();
#endif
    auto device = platform::open_volume_device(*mount_point_);
    if (!device) return std::unexpected(eject_error_code(device.error().code));
    device_ = std::move(*device);
    return {};
  }

#ifdef _WIN32
  std::expected<void, uint32_t> lock_volume() override {
    if (auto done = platform::lock_volume_device(*device_); !done)
      return std::unexpected(eject_error_code(done.error().code));
    return {};
  }

  std::expected<void, uint32_t> dismount_volume() override {
    if (auto done = platform::dismount_volume_device(*device_); !done)
      return std::unexpected(eject_error_code(done.error().code));
    return {};
  }
#else
  std::expected<void, uint32_t> lock_volume() override {
    // disk_ is set only when the open went through udisks2, and then the lock takes the udisks2
    // form.
    if (disk_) return lock_through_udisks();
    // The eject takes the whole medium: a bind mount of this volume or another partition of its disk would
    // lose it while still mounted.
    if (auto others = platform::other_mounts_of_disk(*mount_point_); !others.empty()) {
      // The advice names every other mount; failure_advice returns it in place of the generic text
      // for code 32.
      advice_ = describe_other_mounts(others);
      return std::unexpected(kErrorSharingViolation);
    }
    // Nothing may hold the volume, this process included; the flush then leaves nothing unwritten.
    if (!platform::find_mount_holders(*mount_point_).empty()) return std::unexpected(kErrorSharingViolation);
    // A failed flush stops the lock, and its errno is translated like that of any other step.
    if (auto synced = platform::sync_filesystem(*mount_point_); !synced)
      return std::unexpected(eject_error_code(synced.error().code));
    return {};
  }

  std::expected<void, uint32_t> dismount_volume() override {
    // udisks2 unmounts every mounted file system of the disk, not only the one of the requested
    // letter.
    if (disk_) return udisks_step(platform::udisks_unmount_disk(*bus_, *disk_));
    if (auto done = platform::unmount_volume(*mount_point_); !done)
      return std::unexpected(eject_error_code(done.error().code));
    return {};
  }
#endif

  std::expected<void, uint32_t> eject_media() override {
#if !defined(_WIN32)
    // On the udisks2 path device_ was never opened, so this branch must return before *device_ is
    // used.
    if (disk_) return udisks_step(platform::udisks_release_disk(*bus_, *disk_));
#endif
    if (auto done = platform::eject_volume_device(*device_); !done)
      return std::unexpected(eject_error_code(done.error().code));
    return {};
  }

  // advice_ is kept here; only the next open_volume clears it, so eject_drive can read it before
  // or after closing.
  void close_volume() override {
    device_.reset();
    mount_point_.reset();
#if !defined(_WIN32)
    disk_.reset();
    bus_.reset();
#endif
  }

  std::string failure_advice() const override {
    return advice_;
  }

  // Built from the volume list; a letter outside A–Z sets no bit. Example: volumes C and E give
  // bits 2 and 4, mask 0x14.
  uint32_t logical_drive_mask() override {
    uint32_t mask = 0;
    for (const platform::VolumeInfo& v : platform::list_volumes()) {
      if (v.letter >= 'A' && v.letter <= 'Z') mask |= 1u << (v.letter - 'A');
    }
    return mask;
  }

  void sleep_ms(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
#if !defined(_WIN32)
  // The bus is opened first, then the disk is found from the mount point's device number; a
  // failure at either step leaves partial state that close_volume clears.
  std::expected<void, uint32_t> open_through_udisks() {
    auto bus = platform::system_udisks_bus();
    if (!bus) return udisks_failure(bus.error());
    bus_ = std::move(*bus);
    auto st = platform::stat_path(*mount_point_, true);
    if (!st) return std::unexpected(eject_error_code(st.error().code));
    auto disk = platform::udisks_disk_of(*bus_, st->device, mount_point_->native());
    if (!disk) return udisks_failure(disk.error());
    disk_ = std::move(*disk);
    return {};
  }

  // Nothing may hold any file system of the disk (every one of them is unmounted), this process included;
  // the flush then leaves nothing unwritten on the volume asked for.
  std::expected<void, uint32_t> lock_through_udisks() {
    // The requested mount point is checked first, then each mount point of each mounted block of
    // the disk, since the dismount will unmount them all.
    if (!platform::find_mount_holders(*mount_point_).empty()) return std::unexpected(kErrorSharingViolation);
    for (const platform::UdisksBlock& b : disk_->mounted)
      for (const std::string& point : b.mount_points)
        if (!platform::find_mount_holders(path_from_utf8(point)).empty())
          return std::unexpected(kErrorSharingViolation);
    if (auto synced = platform::sync_filesystem(*mount_point_); !synced)
      return std::unexpected(eject_error_code(synced.error().code));
    return {};
  }

  std::expected<void, uint32_t> udisks_step(const platform::UdisksResult<void>& done) {
    if (done) return {};
    return udisks_failure(done.error());
  }

  // Busy and not authorised take the advice of their error codes; any other refusal is told in udisks2's
  // own words.
  std::expected<void, uint32_t> udisks_failure(const platform::UdisksError& error) {
    // For EBUSY and EACCES advice_ is left as open_volume cleared it, so the caller falls back to
    // the advice of codes 32 and 5; an unreachable bus (EHOSTDOWN) is reported as EIO, code 21,
    // with its own advice.
    const int err = platform::udisks_error_errno(error);
    if (err == EHOSTDOWN) {
      advice_ = "udisks2 could not be reached (" + error.message +
                "). An ordinary user ejects through udisks2, the service the desktop's file manager uses. "
                "Fix: start udisks2, or eject as administrator. Nothing was changed.";
    } else if (err != EBUSY && err != EACCES) {
      advice_ = "udisks2 refused: " + error.message;
    }
    return std::unexpected(eject_error_code(err == EHOSTDOWN ? EIO : err));
  }

  std::unique_ptr<platform::UdisksBus> bus_;
  std::optional<platform::UdisksDisk> disk_;
#endif
  // Set by open_volume; every step dereferences it.
  std::optional<fs::path> mount_point_;
  // Opened only off the udisks2 path.
  std::optional<platform::VolumeDevice> device_;
  // The text failure_advice returns; empty means the error code's own advice is used.
  std::string advice_;
};

// Pairs a report label with a member function pointer so eject_drive runs the steps in one loop.
struct Step {
  const char* text;
  std::expected<void, uint32_t> (VolumeBackend::*run)();
};

// The order matters: the volume is locked before it is dismounted, and dismounted before the media
// is ejected; each label becomes a "...: ok" line of the report.
constexpr Step kSteps[] = {
    {"lock volume", &VolumeBackend::lock_volume},
    {"dismount volume", &VolumeBackend::dismount_volume},
    {"eject media", &VolumeBackend::eject_media},
};

}  // namespace

std::unique_ptr<VolumeBackend> system_volume_backend() {
  return std::make_unique<SystemVolumeBackend>();
}

// Example: EBUSY becomes 32, whose advice names a program holding a file; an errno not listed
// passes through unchanged and prints as "Windows error N".
uint32_t eject_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EROFS:
      return kErrorWriteProtect;
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
    case EIO:
      return kErrorNotReady;
    case EBUSY:
      return kErrorSharingViolation;
    case EINVAL:
    case ENOTTY:
    case EOPNOTSUPP:
    case ENOSYS:
      return kErrorInvalidParameter;
    case ETXTBSY:
      return kErrorUserMappedFile;
    default:
      return static_cast<uint32_t>(err);
  }
}

std::string describe_eject_error(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return "the drive letter disappeared before the request arrived — refresh the list";
    case kErrorAccessDenied:
      return "Windows refused: something is using the drive, or this device needs administrator rights. "
             "Press "
             "\"What's holding it?\"";
    case kErrorWriteProtect:
      return "the card's write-protect switch is on — slide it to unlock and retry";
    case kErrorNotReady:
      return "the drive reports not ready — re-seat it and retry";
    case kErrorSharingViolation:
      return "a program has a file open on this drive. Press \"What's holding it?\" to name it, or close it "
             "and retry";
    case kErrorInvalidParameter:
      return "this Windows version does not support ejecting that device";
    case kErrorUserMappedFile:
      return "another program has a handle on the device — close it (or Tarvo's \"Close blocker\") and retry";
    default:
      return strprintf("Windows error %u", code);
  }
}

// Each mount reads as "point (source)", with ", under this mount" added for a hidden one, and the
// entries are joined with commas.
std::string describe_other_mounts(const std::vector<platform::OtherMount>& others) {
  std::string names;
  for (const platform::OtherMount& m : others) {
    if (!names.empty()) names += ", ";
    names += m.mount_point + " (" + m.source + (m.hidden ? ", under this mount)" : ")");
  }
  return "this disk is also mounted at " + names +
         " — ejecting it would pull the medium from under them. Fix: unmount them first, then eject again. "
         "Nothing was changed.";
}

// All refusals come before open_volume, so none of them touches the volume.
std::expected<EjectReport, std::string> eject_drive(VolumeBackend& backend, char letter, bool force) {
  // Upper-cased first so either case matches the volume list and the system letter; the error text
  // still quotes the byte as given.
  const char l = upper(letter);
  if (!is_ascii_letter(l))
    return std::unexpected("'" + lossy_utf8(std::string(1, letter)) + "' is not a drive letter");
  // The system drive is refused before anything is looked up, even when the list does not show it.
  if (l == backend.system_drive_letter())
    return std::unexpected(
        strprintf("refusing to eject %c: - that is the drive Windows runs from. Nothing was changed.", l));
  // The first volume with the letter is taken and moved out of the temporary list.
  std::optional<platform::VolumeInfo> volume;
  for (platform::VolumeInfo& v : backend.list_volumes()) {
    if (v.letter == l) {
      volume = std::move(v);
      break;
    }
  }
  if (!volume)
    return std::unexpected(strprintf(
        "%c: is not a mounted volume. Refresh the list; a drive that was already removed is not an error.",
        l));
  // force skips only the kind check; the system drive and an unmounted letter are refused
  // regardless.
  if (!ejectable_kind(volume->kind) && !force)
    return std::unexpected(
        strprintf("%c: is a %s volume, not removable media. Pass --force only if it really is a USB device "
                  "Windows classifies as fixed. Nothing was changed.",
                  l, platform::volume_kind_text(volume->kind)));

  // Advice from the backend, when present, replaces the advice of the error code.
  if (auto opened = backend.open_volume(l); !opened) {
    std::string advice = backend.failure_advice();
    if (advice.empty()) advice = describe_eject_error(opened.error());
    return std::unexpected(strprintf("could not open %c: for eject — %s", l, advice.c_str()));
  }
  EjectReport report;
  report.letter = l;
  // Steps run in kSteps order; the first failure closes the volume and returns only the error
  // text, so the ok lines gathered so far are dropped.
  for (const Step& step : kSteps) {
    if (auto done = (backend.*step.run)(); !done) {
      std::string advice = backend.failure_advice();
      if (advice.empty()) advice = describe_eject_error(done.error());
      backend.close_volume();
      return std::unexpected(strprintf("eject stopped at \"%s\" — %s", step.text, advice.c_str()));
    }
    report.steps.push_back(std::string(step.text) + ": ok");
  }
  // Closed before polling so this process no longer holds the volume while its letter is expected
  // to vanish.
  backend.close_volume();

  // Example: E gives 1u << 4 = 0x10. With 40 checks and a 50 ms pause after each that still finds
  // it, about 2 seconds pass before the letter is reported still present.
  const uint32_t bit = 1u << (l - 'A');
  for (int check = 0; check < kEjectPollChecks; ++check) {
    if ((backend.logical_drive_mask() & bit) == 0) {
      report.verified = true;
      break;
    }
    backend.sleep_ms(kEjectPollPauseMs);
  }
  // The fourth step line; an unverified eject still returns a report, not an error.
  report.steps.push_back(strprintf("drive letter %c: %s", l, report.verified ? "gone" : "still present"));
  return report;
}

std::expected<EjectReport, std::string> eject_drive(char letter, bool force) {
  return eject_drive(*system_volume_backend(), letter, force);
}

// Read-only: only list_volumes and system_drive_letter are called, never open_volume or a step.
DriveCheck assess_drive(VolumeBackend& backend, char letter) {
  DriveCheck check;
  check.requested = upper(letter);
  std::optional<platform::VolumeInfo> volume;
  for (platform::VolumeInfo& v : backend.list_volumes()) {
    if (v.letter == check.requested) {
      volume = std::move(v);
      break;
    }
  }
  // Computed before the lookup result is checked, yet a system letter missing from the list still
  // reads "not found".
  const bool system = check.requested == backend.system_drive_letter();
  if (!volume) {
    // A non-letter never matches a listed volume, so it ends here with its own text.
    check.verdict = is_ascii_letter(check.requested) ? "not found" : "not a drive letter";
    return check;
  }
  if (system) {
    check.verdict = "system drive — never eject";
    return check;
  }
  switch (volume->kind) {
    case platform::VolumeKind::Removable:
    case platform::VolumeKind::Optical:
      // A total size of zero is read as an empty slot.
      check.verdict = volume->total != 0 ? "ready to eject" : "no media in the slot — nothing to eject";
      break;
    case platform::VolumeKind::Fixed:
      check.verdict = "fixed disk — eject needs --force";
      break;
    case platform::VolumeKind::Network:
      check.verdict = "network volume — not ejectable";
      break;
    case platform::VolumeKind::Other:
      check.verdict = "not ejectable — eject needs --force";
      break;
  }
  return check;
}

DriveCheck assess_drive(char letter) {
  return assess_drive(*system_volume_backend(), letter);
}

}  // namespace tarvo
