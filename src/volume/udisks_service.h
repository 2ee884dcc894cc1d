// udisks2 behind the DeviceService interface. The pieces that turn the daemon's object tree
// into block devices are plain functions, so tests can give them trees of their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "volume/device_service.h"

namespace norvex {

// One property value of the kinds the client keeps: booleans and integers in number, strings,
// object paths and byte strings in text, lists of byte strings in list.
struct UdisksValue {
  uint64_t number = 0;
  std::string text;
  std::vector<std::string> list;
};

// One object of the daemon's tree: interface name -> property name -> value.
struct UdisksObject {
  std::map<std::string, std::map<std::string, UdisksValue>> interfaces;
  const UdisksValue* find(const std::string& iface, const std::string& name) const;
  bool has(const std::string& iface) const;
};

// The block devices of a tree (object path -> object), ordered as read_block_devices orders
// them; devices the daemon marks to be ignored and extended-partition containers are left out.
std::vector<BlockDevice> udisks_block_devices(const std::map<std::string, UdisksObject>& objects);

// The object path of the block device reached by path (its node, a symlink to it, or its
// device number); empty when the tree has none.
std::string udisks_object_for(const std::map<std::string, UdisksObject>& objects, const std::string& path);

}  // namespace norvex
