#include "volume/device_service.h"

#include <unistd.h>

#include <mutex>
#include <thread>

namespace norvex {

namespace {

// One request to the inner service, shared by the thread that asks and the one that waits.
struct Pending {
  std::mutex m;
  bool done = false;
  bool given_up = false;
  ServiceOpen answer;
};

}  // namespace

std::optional<std::vector<BlockDevice>> WaitingDeviceService::block_devices() {
  return inner_ ? inner_->block_devices() : std::nullopt;
}

ServiceOpen WaitingDeviceService::open_device(const std::string& path, bool write) {
  if (!inner_) return ServiceOpen{-1, true, false, "no device service"};
  if (ask_ && !ask_()) return ServiceOpen{-1, false, true, "stopped before the device service was asked"};
  if (!wait_) return inner_->open_device(path, write);
  auto pending = std::make_shared<Pending>();
  std::thread([inner = inner_, pending, path, write] {
    ServiceOpen got = inner->open_device(path, write);
    std::lock_guard lock(pending->m);
    if (pending->given_up) {
      if (got.fd >= 0) ::close(got.fd);
      return;
    }
    pending->answer = std::move(got);
    pending->done = true;
  }).detach();
  const bool answered = wait_([pending] {
    std::lock_guard lock(pending->m);
    return pending->done;
  });
  std::lock_guard lock(pending->m);
  if (answered && pending->done) return std::move(pending->answer);
  // Given up: the thread closes what it gets, whenever it gets it.
  pending->given_up = true;
  if (pending->done && pending->answer.fd >= 0) ::close(pending->answer.fd);
  return ServiceOpen{-1, false, true, "stopped while waiting for the device service"};
}

}  // namespace norvex
