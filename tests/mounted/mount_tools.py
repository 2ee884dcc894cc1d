"""What the tests on mounted volumes share: finding the tools, deciding whether this machine
can mount at all, and running a command that must succeed."""

import os
import shutil
import subprocess


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/bin")


def why_not_mountable(tools):
    """None when this process can mount through FUSE and loop devices with every one of
    tools; otherwise the reason, for the tests' skip message."""
    if os.geteuid() != 0:
        return "mounting needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for t in tools:
        if not tool(t):
            return "missing tool " + t
    return None


def sh(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
