// The udisks2 client: the machine's block devices from the daemon's object tree, and devices
// opened by the daemon on the user's behalf. Spoken over sd-bus, so the core needs no Qt.
#include "volume/udisks_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#ifdef NORVEX_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace norvex {

namespace {

// The service name and root path address the calls; the interface names are also the keys looked
// up in UdisksObject::interfaces, so they must match the daemon's spelling exactly.
constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kRoot = "/org/freedesktop/UDisks2";
constexpr const char* kBlock = "org.freedesktop.UDisks2.Block";
constexpr const char* kPartition = "org.freedesktop.UDisks2.Partition";
constexpr const char* kPartitionTable = "org.freedesktop.UDisks2.PartitionTable";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kDrive = "org.freedesktop.UDisks2.Drive";

// "/dev/sda1" gives "sda1"; a path without a slash comes back whole.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Turning the daemon's objects into block devices -------------------------------------

const UdisksValue* UdisksObject::find(const std::string& iface, const std::string& name) const {
  // The pointer refers into this object's own maps, so it holds only as long as the tree does.
  // Null covers both a missing interface and a missing property.
  const auto i = interfaces.find(iface);
  if (i == interfaces.end()) return nullptr;
  const auto p = i->second.find(name);
  return p == i->second.end() ? nullptr : &p->second;
}

// True for an interface without properties too, because read_objects creates its entry before it
// reads them.
bool UdisksObject::has(const std::string& iface) const { return interfaces.count(iface) != 0; }

namespace {

std::string text_of(const UdisksObject& o, const char* iface, const char* name) {
  const UdisksValue* v = o.find(iface, name);
  return v ? v->text : std::string();
}
// A missing property reads as 0, the same as a stored 0, so callers that care treat 0 as unknown.
uint64_t number_of(const UdisksObject& o, const char* iface, const char* name) {
  const UdisksValue* v = o.find(iface, name);
  return v ? v->number : 0;
}
bool flag_of(const UdisksObject& o, const char* iface, const char* name) { return number_of(o, iface, name) != 0; }

}  // namespace

// Works in two passes: each block object becomes an Item in disks or parts, then both lists are
// sorted and joined, partitions being matched to their disk by its short name.
std::vector<BlockDevice> udisks_block_devices(const std::map<std::string, UdisksObject>& objects) {
  struct Item {
    BlockDevice dev;
    // Set only when the Drive property leads to an object in the tree; it serves the sort alone
    // and is not passed on.
    bool hardware = false;
  };
  std::vector<Item> disks, parts;
  for (const auto& [path, o] : objects) {
    if (!o.has(kBlock)) continue;
    if (flag_of(o, kBlock, "HintIgnore")) continue;
    const std::string node = text_of(o, kBlock, "Device");
    if (node.empty()) continue;
    Item it;
    BlockDevice& d = it.dev;
    d.name = base_name(node);
    d.node = node;
    const uint64_t number = number_of(o, kBlock, "DeviceNumber");
    // The number packs major and minor together: on Linux 2049 (0x801) splits into 8 and 1.
    // Without it the device cannot be matched by Builder::device_by_number, hence the separate
    // flag.
    if (number != 0) {
      d.major = ::major(static_cast<dev_t>(number));
      d.minor = ::minor(static_cast<dev_t>(number));
      d.has_dev_number = true;
    }
    d.size_bytes = number_of(o, kBlock, "Size");
    // Tells the volume table to take mount points and file system type from this record instead of
    // the mount table and udev.
    d.service_facts = true;
    d.fs_type = text_of(o, kBlock, "IdType");
    d.fs_version = text_of(o, kBlock, "IdVersion");
    const std::string usage = text_of(o, kBlock, "IdUsage");
    // Judged from the recorded content type, whether or not anything is stacked on the device at
    // the moment.
    d.has_holders = usage == "crypto" || usage == "raid" || d.fs_type == "LVM2_member";
    if (const UdisksValue* m = o.find(kFilesystem, "MountPoints")) d.mount_points = m->list;
    const std::string drive = text_of(o, kBlock, "Drive");
    // Removability belongs to the drive object, not the block object. A path that is not in the
    // tree leaves the device non-removable and sorted with the virtual ones.
    if (const auto dr = objects.find(drive); dr != objects.end()) {
      d.removable = flag_of(dr->second, kDrive, "Removable") || flag_of(dr->second, kDrive, "MediaRemovable");
      it.hardware = true;
    }
    d.has_partitions = o.has(kPartitionTable);
    if (o.has(kPartition)) {
      // An extended partition only holds the logical ones that follow it.
      if (flag_of(o, kPartition, "IsContainer")) continue;
      d.partition = true;
      // Clamped before narrowing: a plain cast would turn 4294967297 into partition 1.
      d.partition_number = static_cast<uint32_t>(std::min<uint64_t>(number_of(o, kPartition, "Number"), UINT32_MAX));
      d.start_bytes = number_of(o, kPartition, "Offset");
      const auto table = objects.find(text_of(o, kPartition, "Table"));
      // Table holds the object path of the disk, so the disk's name takes a second lookup. It must
      // come out equal to that disk's own name, since the final join compares the two.
      d.disk = table != objects.end() ? base_name(text_of(table->second, kBlock, "Device")) : d.name;
      parts.push_back(std::move(it));
    } else {
      d.disk = d.name;
      disks.push_back(std::move(it));
    }
  }
  // Hardware disks first, then virtual ones, each in name order; every disk followed by its
  // partitions in number order (as the sysfs listing orders them).
  std::sort(disks.begin(), disks.end(), [](const Item& a, const Item& b) {
    // Names compare byte by byte, so "sdaa" comes before "sdb".
    if (a.hardware != b.hardware) return a.hardware;
    return a.dev.name < b.dev.name;
  });
  // Sorts the partitions of all disks together; the join below picks those of one disk and keeps
  // their number order.
  std::sort(parts.begin(), parts.end(),
            [](const Item& a, const Item& b) { return a.dev.partition_number < b.dev.partition_number; });
  std::vector<BlockDevice> out;
  for (const Item& disk : disks) {
    out.push_back(disk.dev);
    // A partition gets into the result only through its disk: if the disk was skipped above, its
    // partitions are left out as well.
    for (const Item& p : parts)
      if (p.dev.disk == disk.dev.name) out.push_back(p.dev);
  }
  return out;
}

// Tests each block object by its names and then by device number; the first match in object path
// order wins.
std::string udisks_object_for(const std::map<std::string, UdisksObject>& objects, const std::string& path) {
  std::error_code ec;
  // Resolves symlinks, so a link under /dev/disk leads to its node. On an error the result is not
  // used, which is why the comparison below checks ec.
  const std::string canonical = std::filesystem::weakly_canonical(path, ec).string();
  struct stat st {};
  // stat follows links as well, and st_rdev identifies a device only for a device node, hence the
  // block check.
  const bool have_number = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  for (const auto& [object, o] : objects) {
    if (!o.has(kBlock)) continue;
    std::vector<std::string> names = {text_of(o, kBlock, "Device"), text_of(o, kBlock, "PreferredDevice")};
    if (const UdisksValue* links = o.find(kBlock, "Symlinks")) names.insert(names.end(), links->list.begin(), links->list.end());
    for (const std::string& n : names) {
      if (!n.empty() && (n == path || (!ec && n == canonical))) return object;
    }
    // Finds a node whose path the daemon does not list, such as one created elsewhere with the
    // same numbers.
    if (have_number && number_of(o, kBlock, "DeviceNumber") == static_cast<uint64_t>(st.st_rdev)) return object;
  }
  return {};
}

#ifdef NORVEX_HAVE_SDBUS

namespace {

// Reads the variant the message stands at into v when it has a type we keep; skips it else.
int read_variant(sd_bus_message* m, UdisksValue& v) {
  const char* contents = nullptr;
  char type = 0;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  // Peeking returns 0 at the end of a container; that becomes an error here, as a property name
  // must be followed by its value.
  if (r <= 0 || type != 'v' || contents == nullptr) return r < 0 ? r : -EBADMSG;
  const std::string sig = contents;
  // Skipping still moves the message past the value, so reading can go on. The caller stores the
  // property with an empty UdisksValue, and find() then returns non-null.
  if (sig != "b" && sig != "t" && sig != "u" && sig != "s" && sig != "o" && sig != "ay" && sig != "aay")
    return sd_bus_message_skip(m, "v");
  if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
  if (sig == "b") {
    // sd-bus writes a "b" as an int; a C++ bool here would be overrun.
    int b = 0;
    r = sd_bus_message_read(m, "b", &b);
    v.number = b != 0;
  } else if (sig == "t") {
    uint64_t t = 0;
    r = sd_bus_message_read(m, "t", &t);
    v.number = t;
  } else if (sig == "u") {
    uint32_t u = 0;
    r = sd_bus_message_read(m, "u", &u);
    v.number = u;
  } else if (sig == "s" || sig == "o") {
    const char* s = nullptr;
    // The string belongs to the message, so it is copied into v before the message is released.
    r = sd_bus_message_read_basic(m, sig[0], &s);
    if (r >= 0 && s) v.text = s;
  } else {
    // Byte strings carry a trailing zero; a list of them is an array of such arrays.
    const auto byte_text = [](const void* p, size_t n) {
      std::string s(static_cast<const char*>(p), n);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return s;
    };
    if (sig == "ay") {
      const void* p = nullptr;
      size_t n = 0;
      r = sd_bus_message_read_array(m, 'y', &p, &n);
      if (r >= 0) v.text = byte_text(p, n);
    } else {
      r = sd_bus_message_enter_container(m, 'a', "ay");
      while (r >= 0) {
        const void* p = nullptr;
        size_t n = 0;
        r = sd_bus_message_read_array(m, 'y', &p, &n);
        // 0 marks the end of the list and lets the array be closed below; a negative value skips
        // that and is returned as the error.
        if (r <= 0) break;
        v.list.push_back(byte_text(p, n));
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
  }
  if (r < 0) return r;
  // Leaves the message just behind the variant, where the skip above leaves it too, so the caller
  // can close its entry either way.
  return sd_bus_message_exit_container(m);
}

// a{oa{sa{sv}}}, the answer of GetManagedObjects.
int read_objects(sd_bus_message* m, std::map<std::string, UdisksObject>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  // Entering returns a positive value for an entry, 0 after the last one and a negative value on
  // error. Each of the three nested loops therefore ends on 0 or less and checks for an error
  // afterwards.
  while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    const char* object = nullptr;
    if ((r = sd_bus_message_read(m, "o", &object)) < 0) return r;
    UdisksObject& o = out[object];
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* iface = nullptr;
      if ((r = sd_bus_message_read(m, "s", &iface)) < 0) return r;
      // Creates the entry even if no properties follow; has() relies on that.
      auto& props = o.interfaces[iface];
      if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
      while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
        UdisksValue v;
        if ((r = read_variant(m, v)) < 0) return r;
        props[name] = std::move(v);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      }
      if (r < 0) return r;
      // Two levels close here, the property array and then the interface's entry; the object level
      // below does the same. A missing exit would make the next enter fail.
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Separates a "no" from the user or the policy, a dismissed dialog included, from technical
// failures. An error that was never set matches none of the names.
bool is_refusal(const sd_bus_error& e) {
  static constexpr const char* kRefusals[] = {
      "org.freedesktop.UDisks2.Error.NotAuthorized",          "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
      "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "org.freedesktop.UDisks2.Error.Cancelled",
      "org.freedesktop.DBus.Error.AccessDenied",              "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
  };
  for (const char* name : kRefusals)
    if (sd_bus_error_has_name(&e, name)) return true;
  return false;
}

bool is_unknown_method(const sd_bus_error& e) { return sd_bus_error_has_name(&e, "org.freedesktop.DBus.Error.UnknownMethod"); }

// Connects on first use and keeps that connection until destruction, but reads the object tree
// afresh for every request, so devices plugged in meanwhile are seen. There is no lock around the
// connection, so calls must not overlap.
class UdisksService : public DeviceService {
 public:
  ~UdisksService() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  // nullopt means the daemon could not be asked, and Builder::devices() then reads sysfs; an empty
  // list is a valid answer and causes no such fallback.
  std::optional<std::vector<BlockDevice>> block_devices() override {
    std::map<std::string, UdisksObject> objects;
    if (!managed_objects(objects)) return std::nullopt;
    return udisks_block_devices(objects);
  }

  // On success the caller owns the descriptor in the result; otherwise why holds the reason.
  ServiceOpen open_device(const std::string& path, bool write) override {
    ServiceOpen result;
    std::map<std::string, UdisksObject> objects;
    if (!managed_objects(objects)) {
      result.why = "udisks2 is not running";
      return result;
    }
    const std::string object = udisks_object_for(objects, path);
    if (object.empty()) {
      result.why = "udisks2 does not know " + path;
      return result;
    }
    // OpenDevice takes the mode; daemons older than it offer OpenForBackup, read-only.
    bool unknown = false;
    result = call_open(object, "OpenDevice", write ? "rw" : "r", unknown);
    // Only reading falls back, since a read-only descriptor would not serve a writer. The second
    // answer replaces the first, its error text included.
    if (unknown && !write) result = call_open(object, "OpenForBackup", nullptr, unknown);
    return result;
  }

 private:
  // The answers of a polkit dialog wait for the user; the listing does not.
  static constexpr uint64_t kListTimeoutUsec = 10ull * 1000 * 1000;
  // In microseconds, as sd_bus_call expects: 300,000,000 is five minutes, against ten seconds for
  // the listing.
  static constexpr uint64_t kOpenTimeoutUsec = 300ull * 1000 * 1000;

  sd_bus* bus() {
    // A failed connection is remembered as well: later calls get null at once instead of trying
    // again.
    if (bus_ || tried_) return bus_;
    tried_ = true;
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0) return nullptr;
    // Lets polkit ask the user (through the desktop's agent) instead of refusing at once.
    sd_bus_set_allow_interactive_authorization(b, 1);
    bus_ = b;
    return bus_;
  }

  // On false the map may be partly filled, so callers must not use it.
  bool managed_objects(std::map<std::string, UdisksObject>& objects) {
    sd_bus* b = bus();
    if (!b) return false;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool ok = sd_bus_message_new_method_call(b, &call, kService, kRoot, "org.freedesktop.DBus.ObjectManager",
                                             "GetManagedObjects") >= 0 &&
              sd_bus_call(b, call, kListTimeoutUsec, &error, &reply) >= 0 && read_objects(reply, objects) >= 0;
    // Reached on success and failure alike; the pointers start as null, which the unref calls
    // accept.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return ok;
  }

  ServiceOpen call_open(const std::string& object, const char* method, const char* mode, bool& unknown_method) {
    ServiceOpen result;
    unknown_method = false;
    sd_bus* b = bus();
    if (!b) return result;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(b, &call, kService, object.c_str(), kBlock, method);
    // Without a mode the argument is left out entirely, because OpenForBackup takes only the
    // options.
    if (r >= 0 && mode) r = sd_bus_message_append(call, "s", mode);
    // The 0 is the number of entries: an empty options dictionary.
    if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 0);
    if (r >= 0) r = sd_bus_call(b, call, kOpenTimeoutUsec, &error, &reply);
    if (r < 0) {
      result.refused = is_refusal(error);
      // A failure on this side, such as a message that could not be built, may set no bus error;
      // then r holds the negative errno.
      result.why = sd_bus_error_is_set(&error) ? std::string(error.name) + ": " + (error.message ? error.message : "")
                                               : std::string(std::strerror(-r));
      unknown_method = is_unknown_method(error);
    } else {
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        // The descriptor belongs to the reply; keep a copy of our own.
        result.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (result.fd < 0) result.why = std::strerror(errno);
      } else {
        result.why = "udisks2 answered without a descriptor";
      }
    }
    // Must stay behind the copying above: the error's strings and the reply's descriptor go away
    // with these calls.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result;
  }

  sd_bus* bus_ = nullptr;
  bool tried_ = false;
};

}  // namespace

// Does not contact the bus yet, so it succeeds even where no daemon runs; the first request finds
// out.
std::shared_ptr<DeviceService> system_device_service() { return std::make_shared<UdisksService>(); }

#else

// Built without sd-bus there is no service. VolumeTable checks for null and then lists devices
// from sysfs and opens them only directly.
std::shared_ptr<DeviceService> system_device_service() { return nullptr; }

#endif

}  // namespace norvex
