// udisks2 over the system D-Bus (sd-bus), and the order in which the eject of an ordinary user asks it to
// unmount and release a disk.
#include "platform/udisks.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvo::platform {

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerObject = "/org/freedesktop/UDisks2";
constexpr const char* kBlock = "org.freedesktop.UDisks2.Block";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kPartition = "org.freedesktop.UDisks2.Partition";
constexpr const char* kLoop = "org.freedesktop.UDisks2.Loop";
constexpr const char* kDrive = "org.freedesktop.UDisks2.Drive";
// The names of errors raised by udisks2 itself begin with this prefix, and udisks_error_errno maps
// the part after it.
constexpr std::string_view kErrorPrefix = "org.freedesktop.UDisks2.Error.";
// An unmount flushes the medium first; a slow stick may take a while.
constexpr uint64_t kCallTimeoutUs = 120ull * 1000 * 1000;

// sd-bus reports failures as negative errno values, so the sign is dropped before strerror. The
// generic Failed name makes udisks_error_errno turn such errors into EIO.
UdisksError from_errno(int err, const char* what) {
  return UdisksError{"org.freedesktop.DBus.Error.Failed",
                     std::string(what) + ": " + std::strerror(err < 0 ? -err : err)};
}

// Reads the message's next dictionary of properties ({sv} pairs) into the block and drive records.
int read_properties(sd_bus_message* m, std::string_view iface, UdisksBlock& block, UdisksDrive& drive) {
  // Each property is a dict entry holding a name and a variant. The loop ends when entering the
  // next entry returns 0 at the array's end. Every property not wanted here is skipped as a whole
  // variant, so the reader stays lined up on the next entry.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    const std::string_view n(name);
    if (iface == kBlock && n == "DeviceNumber") {
      r = sd_bus_message_read(m, "v", "t", &block.device_number);
    } else if ((iface == kBlock && n == "Drive") || (iface == kPartition && n == "Table")) {
      const char* object = nullptr;
      r = sd_bus_message_read(m, "v", "o", &object);
      // Drive and Table are object paths. A missing one keeps the "/" set in read_managed_objects,
      // which the code below reads as none.
      if (r >= 0) (n == "Drive" ? block.drive : block.table) = object;
    } else if (iface == kDrive && (n == "Ejectable" || n == "CanPowerOff")) {
      int value = 0;
      r = sd_bus_message_read(m, "v", "b", &value);
      if (r >= 0) (n == "Ejectable" ? drive.ejectable : drive.can_power_off) = value != 0;
    } else if (iface == kFilesystem && n == "MountPoints") {
      if ((r = sd_bus_message_enter_container(m, 'v', "aay")) < 0) return r;
      if ((r = sd_bus_message_enter_container(m, 'a', "ay")) < 0) return r;
      const void* bytes = nullptr;
      size_t size = 0;
      // Each mount point is a byte array. Trailing NUL bytes are dropped so that it compares equal
      // to the path text given to udisks_disk_of.
      while ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) > 0) {
        std::string point(static_cast<const char*>(bytes), size);
        while (!point.empty() && point.back() == '\0') point.pop_back();
        block.mount_points.push_back(std::move(point));
      }
      if (r < 0) return r;
      // Leaves the array of arrays and then the variant; the dict entry itself is closed below,
      // like every other property's.
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      r = sd_bus_message_exit_container(m);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int read_managed_objects(sd_bus_message* m, UdisksObjects& out) {
  // The reply maps each object path to its interfaces, and each interface to its properties. An
  // object yields a block record only when it has the Block interface, and a drive record only
  // when it has the Drive interface, so it may yield both or neither.
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    const char* object = nullptr;
    if ((r = sd_bus_message_read(m, "o", &object)) < 0) return r;
    // A drive and table of "/" mean no drive and no partition table, until a property says
    // otherwise.
    UdisksBlock block{.object = object, .drive = "/", .table = "/"};
    UdisksDrive drive{.object = object};
    bool is_block = false;
    bool is_drive = false;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* iface = nullptr;
      if ((r = sd_bus_message_read(m, "s", &iface)) < 0) return r;
      const std::string_view i(iface);
      is_block = is_block || i == kBlock;
      is_drive = is_drive || i == kDrive;
      block.loop = block.loop || i == kLoop;
      if ((r = read_properties(m, i, block, drive)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (is_block) out.blocks.push_back(std::move(block));
    if (is_drive) out.drives.push_back(std::move(drive));
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Owns one system bus connection, which is flushed, closed and released on destruction. Copying is
// deleted so that the connection is closed only once.
class SystemUdisksBus final : public UdisksBus {
 public:
  explicit SystemUdisksBus(sd_bus* bus) : bus_(bus) {}
  ~SystemUdisksBus() override { sd_bus_flush_close_unref(bus_); }
  SystemUdisksBus(const SystemUdisksBus&) = delete;
  SystemUdisksBus& operator=(const SystemUdisksBus&) = delete;

  UdisksResult<UdisksObjects> managed_objects() override {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kService, kManagerObject, "org.freedesktop.DBus.ObjectManager",
                               "GetManagedObjects", &error, &reply, "");
    if (r < 0) return std::unexpected(take(error, r, "GetManagedObjects"));
    UdisksObjects out;
    r = read_managed_objects(reply, out);
    sd_bus_message_unref(reply);
    if (r < 0) return std::unexpected(from_errno(r, "reading udisks2's objects"));
    return out;
  }

  UdisksResult<void> unmount(const std::string& block) override {
    return call(block, kFilesystem, "Unmount");
  }
  UdisksResult<void> eject(const std::string& drive) override { return call(drive, kDrive, "Eject"); }
  UdisksResult<void> power_off(const std::string& drive) override { return call(drive, kDrive, "PowerOff"); }
  UdisksResult<void> delete_loop(const std::string& block) override { return call(block, kLoop, "Delete"); }

 private:
  // Prefers the name and message sent by the bus, and uses the name when there is no message.
  // Falls back to the errno when no error was set, and frees the error in every case.
  static UdisksError take(sd_bus_error& error, int r, const char* what) {
    UdisksError out = sd_bus_error_is_set(&error)
                          ? UdisksError{error.name, error.message ? error.message : error.name}
                          : from_errno(r, what);
    sd_bus_error_free(&error);
    return out;
  }

  // A method with only an empty options dictionary ("a{sv}") and no reply worth reading.
  UdisksResult<void> call(const std::string& object, const char* iface, const char* method) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, kService, object.c_str(), iface, method);
    // Appends an empty options dictionary, an a{sv} array with 0 elements.
    if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 0);
    if (r < 0) {
      sd_bus_message_unref(call);
      return std::unexpected(from_errno(r, method));
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_, call, kCallTimeoutUs, &error, &reply);
    sd_bus_message_unref(call);
    // sd-bus unref functions accept a null pointer, so this line also covers a call that left no
    // reply.
    sd_bus_message_unref(reply);
    if (r < 0) return std::unexpected(take(error, r, method));
    return {};
  }

  sd_bus* bus_;
};

}  // namespace

// The connection is handed to the returned object, which closes it. sd_bus_open_system reports a
// negative errno, hence -r.
UdisksResult<std::unique_ptr<UdisksBus>> system_udisks_bus() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0)
    return std::unexpected(
        UdisksError{"org.freedesktop.DBus.Error.NoServer",
                    std::string("the system bus could not be reached: ") + std::strerror(-r)});
  // The desktop's polkit agent may ask the user for a password where the policy wants one.
  sd_bus_set_allow_interactive_authorization(bus, 1);
  return std::make_unique<SystemUdisksBus>(bus);
}

UdisksResult<UdisksDisk> udisks_disk_of(UdisksBus& bus, uint64_t device_number,
                                        const std::string& mount_point) {
  auto objects = bus.managed_objects();
  if (!objects) return std::unexpected(objects.error());
  auto trimmed = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  // Trailing slashes are trimmed on both sides, so "/media/usb/" matches "/media/usb", while "/"
  // stays "/". known records whether udisks2 has the device at all, and it picks the error text.
  // If several blocks match, the last one wins.
  const std::string_view asked = trimmed(mount_point);
  const UdisksBlock* mounted = nullptr;
  bool known = false;
  for (const UdisksBlock& b : objects->blocks) {
    if (b.device_number != device_number) continue;
    known = true;
    for (const std::string& point : b.mount_points)
      if (trimmed(point) == asked) mounted = &b;
  }
  if (!mounted)
    return std::unexpected(UdisksError{std::string(kErrorPrefix) + "NotFound",
                                       known ? "udisks2 does not show the volume's device mounted on " +
                                                   std::string(asked) +
                                                   " any more; it may have been unmounted since it was listed"
                                             : "udisks2 does not manage the device of this volume"});
  UdisksDisk disk;
  disk.drive = mounted->drive;
  // A partition's whole disk is its partition table's block. A block without a table is taken as
  // the whole disk itself.
  disk.whole = mounted->table != "/" ? mounted->table : mounted->object;
  for (const UdisksBlock& b : objects->blocks) {
    if (b.object == disk.whole) disk.loop = b.loop;
    // The disk is the drive's (every partition, every medium of it), or for a device without a drive
    // (a loop device) the whole-disk block and its partitions.
    const bool same_disk =
        disk.drive != "/" ? b.drive == disk.drive : (b.object == disk.whole || b.table == disk.whole);
    // Only blocks mounted somewhere are kept, since these are what udisks_unmount_disk must
    // unmount.
    if (same_disk && !b.mount_points.empty()) disk.mounted.push_back(b);
  }
  // A disk with no drive ("/") matches no drive record, so ejectable and can_power_off are left
  // unset here.
  for (const UdisksDrive& d : objects->drives) {
    if (d.object != disk.drive) continue;
    disk.ejectable = d.ejectable;
    disk.can_power_off = d.can_power_off;
  }
  return disk;
}

// Unmounts block by block in listing order. A block that maps to errno 0 is passed over, while any
// other failure ends the whole unmount and is returned, with earlier unmounts left in place.
UdisksResult<void> udisks_unmount_disk(UdisksBus& bus, const UdisksDisk& disk) {
  for (const UdisksBlock& b : disk.mounted) {
    // A file system mounted on several folders (a bind mount) is unmounted once per folder.
    for (size_t i = 0; i < b.mount_points.size(); ++i) {
      auto done = bus.unmount(b.object);
      if (done) continue;
      if (udisks_error_errno(done.error()) == 0) break;  // already unmounted: nothing left here
      return done;
    }
  }
  return {};
}

UdisksResult<void> udisks_release_disk(UdisksBus& bus, const UdisksDisk& disk) {
  // With no drive, only a loop device can be released, by deleting the loop. Any other block
  // without a drive needs nothing more.
  if (disk.drive == "/") {
    if (disk.loop) return bus.delete_loop(disk.whole);
    return {};
  }
  // An ejectable drive is ejected first, and if the eject fails, power-off is not tried.
  if (disk.ejectable)
    if (auto done = bus.eject(disk.drive); !done) return done;
  if (disk.can_power_off) return bus.power_off(disk.drive);
  return {};
}

// Maps an error's name to an errno. For example, DeviceBusy gives EBUSY, any NotAuthorized variant
// gives EACCES and an unknown udisks2 error gives EIO. NotMounted or AlreadyUnmounted give 0,
// which udisks_unmount_disk takes as nothing left to do.
int udisks_error_errno(const UdisksError& error) {
  const std::string_view name(error.name);
  if (!name.starts_with(kErrorPrefix)) {
    if (name == "org.freedesktop.DBus.Error.AccessDenied") return EACCES;
    if (name == "org.freedesktop.DBus.Error.NoServer" || name == "org.freedesktop.DBus.Error.ServiceUnknown")
      return EHOSTDOWN;
    return EIO;
  }
  const std::string_view kind = name.substr(kErrorPrefix.size());
  if (kind == "DeviceBusy") return EBUSY;
  if (kind.starts_with("NotAuthorized")) return EACCES;
  if (kind == "NotSupported") return EOPNOTSUPP;
  if (kind == "NotFound") return ENOENT;
  if (kind == "NotMounted" || kind == "AlreadyUnmounted") return 0;
  return EIO;
}

}  // namespace tarvo::platform
