// A system service that knows the machine's block devices and can open them for a user who
// has no rights on the device nodes (udisks2 on desktop systems: it asks polkit, which may
// ask the user for a password, and hands back an open descriptor).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "volume/system_devices.h"

namespace norvex {

struct ServiceOpen {
  int fd = -1;     // an open descriptor, owned by the caller; -1 when refused or failed
  bool refused = false;  // the user or the system's policy said no (or the request was cancelled)
  // This program gave up waiting (Stop): nothing was decided, the next reader may ask again.
  bool abandoned = false;
  std::string why;       // the service's error, for a log line
};

class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // The block devices as the service describes them (node, size, partitions, removable
  // flag, file-system type, mount points), in the order read_block_devices gives; nullopt
  // when the service does not run.
  virtual std::optional<std::vector<BlockDevice>> block_devices() = 0;
  // Opens the device at path read-only, or read-write when write is true.
  virtual ServiceOpen open_device(const std::string& path, bool write) = 0;
};

// Another service whose opening, which can wait minutes for the user to answer a password
// dialog, runs on a thread of its own. The caller's thread waits through `wait`, which gets a
// test for the answer and returns false to give up (the window keeps painting and takes Stop
// meanwhile); a request given up answers `abandoned`, and the descriptor that comes later is
// closed. The device list is asked on the caller's thread: it asks the user nothing.
class WaitingDeviceService : public DeviceService {
 public:
  using Wait = std::function<bool(const std::function<bool()>& answered)>;
  // `ask`, when given, is asked before each request: false gives the request up unasked (the
  // user has stopped already).
  WaitingDeviceService(std::shared_ptr<DeviceService> inner, Wait wait, std::function<bool()> ask = {})
      : inner_(std::move(inner)), wait_(std::move(wait)), ask_(std::move(ask)) {}
  std::optional<std::vector<BlockDevice>> block_devices() override;
  ServiceOpen open_device(const std::string& path, bool write) override;

 private:
  std::shared_ptr<DeviceService> inner_;
  Wait wait_;
  std::function<bool()> ask_;
};

// The udisks2 daemon on the system bus (DBUS_SYSTEM_BUS_ADDRESS chooses another bus). The
// connection is made on first use; without a bus or a daemon every call answers "not there".
std::shared_ptr<DeviceService> system_device_service();

}  // namespace norvex
