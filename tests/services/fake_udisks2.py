#!/usr/bin/env python3
"""A stand-in for the udisks2 daemon, for tests on a private D-Bus bus.

It owns the name org.freedesktop.UDisks2 on the bus given by --address and serves the parts
of the daemon Norvex uses: the object tree (ObjectManager.GetManagedObjects) with Block,
Partition, PartitionTable, Filesystem and Drive interfaces, and Block.OpenDevice /
Block.OpenForBackup, which open the block's backing file and hand back the descriptor, or
refuse as polkit would when the user dismisses the password dialog.

The tree comes from a JSON file:
  {"answer": "grant" | "deny",
   "open_device": true,            # false: only OpenForBackup exists (an old daemon)
   "log": "/path/calls.log",       # one line per open request: "<method> <block> <mode>"
   "drives": {"stick": {"removable": true}},
   "blocks": {"sdx": {"device": "/dev/sdx", "file": "/path/disk.img", "size": 1234,
                      "number": 2145, "drive": "stick", "table": true,
                      "partition": {"number": 1, "offset": 1048576, "table": "sdx",
                                    "container": false},
                      "id_type": "vfat", "id_version": "FAT32", "id_usage": "filesystem",
                      "mount_points": ["/media/x"], "ignore": false}}}
Once the name is owned it prints "ready" on standard output.
"""

import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ROOT = "/org/freedesktop/UDisks2"
BLOCK = "org.freedesktop.UDisks2.Block"


def block_path(name):
    return ROOT + "/block_devices/" + name


def drive_path(name):
    return ROOT + "/drives/" + name


def bytestring(text):
    return dbus.Array([dbus.Byte(b) for b in text.encode() + b"\0"], signature="y")


class Refused(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"


class UnknownMethod(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownMethod"


class Manager(dbus.service.Object):
    def __init__(self, bus, config):
        super().__init__(bus, ROOT)
        self.config = config

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", in_signature="", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {}
        for name, d in self.config.get("drives", {}).items():
            objects[dbus.ObjectPath(drive_path(name))] = {
                "org.freedesktop.UDisks2.Drive": {
                    "Removable": dbus.Boolean(d.get("removable", False)),
                    "MediaRemovable": dbus.Boolean(d.get("media_removable", False)),
                }
            }
        for name, b in self.config.get("blocks", {}).items():
            ifaces = {
                BLOCK: {
                    "Device": bytestring(b["device"]),
                    "PreferredDevice": bytestring(b["device"]),
                    "Symlinks": dbus.Array([bytestring(s) for s in b.get("symlinks", [])], signature="ay"),
                    "DeviceNumber": dbus.UInt64(b.get("number", 0)),
                    "Size": dbus.UInt64(b.get("size", 0)),
                    "IdType": dbus.String(b.get("id_type", "")),
                    "IdVersion": dbus.String(b.get("id_version", "")),
                    "IdUsage": dbus.String(b.get("id_usage", "")),
                    "HintIgnore": dbus.Boolean(b.get("ignore", False)),
                    "Drive": dbus.ObjectPath(drive_path(b["drive"]) if "drive" in b else "/"),
                    "ReadOnly": dbus.Boolean(False),
                }
            }
            if b.get("table"):
                ifaces["org.freedesktop.UDisks2.PartitionTable"] = {"Type": dbus.String("dos")}
            if "partition" in b:
                p = b["partition"]
                ifaces["org.freedesktop.UDisks2.Partition"] = {
                    "Number": dbus.UInt32(p["number"]),
                    "Offset": dbus.UInt64(p["offset"]),
                    "Size": dbus.UInt64(b.get("size", 0)),
                    "Table": dbus.ObjectPath(block_path(p["table"])),
                    "IsContainer": dbus.Boolean(p.get("container", False)),
                }
            if "mount_points" in b:
                ifaces["org.freedesktop.UDisks2.Filesystem"] = {
                    "MountPoints": dbus.Array([bytestring(m) for m in b["mount_points"]], signature="ay"),
                }
            objects[dbus.ObjectPath(block_path(name))] = ifaces
        return objects


class Block(dbus.service.Object):
    def __init__(self, bus, config, name):
        super().__init__(bus, block_path(name))
        self.config = config
        self.name = name

    def log(self, line):
        with open(self.config["log"], "a") as out:
            out.write(line + "\n")

    def hand_out(self, method, mode):
        self.log("%s %s %s" % (method, self.name, mode))
        if self.config.get("answer", "grant") != "grant":
            raise Refused("Not authorized to perform operation")
        flags = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}[mode]
        fd = os.open(self.config["blocks"][self.name]["file"], flags | os.O_CLOEXEC)
        try:
            return dbus.types.UnixFd(fd)
        finally:
            os.close(fd)

    @dbus.service.method(BLOCK, in_signature="sa{sv}", out_signature="h")
    def OpenDevice(self, mode, options):
        if not self.config.get("open_device", True):
            raise UnknownMethod("No such method 'OpenDevice'")
        if mode not in ("r", "w", "rw"):
            raise dbus.exceptions.DBusException("bad mode", name="org.freedesktop.UDisks2.Error.Failed")
        return self.hand_out("OpenDevice", mode)

    @dbus.service.method(BLOCK, in_signature="a{sv}", out_signature="h")
    def OpenForBackup(self, options):
        return self.hand_out("OpenForBackup", "r")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    keep = [Manager(bus, config)]
    keep += [Block(bus, config, name) for name in config.get("blocks", {})]
    name = dbus.service.BusName("org.freedesktop.UDisks2", bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    loop.run()
    del keep, name


if __name__ == "__main__":
    sys.exit(main())
