#!/usr/bin/env python3
"""Compares norvex-cli's scan DFXML with fiwalk's on volumes whose files are all deleted.

Builds the volumes (NTFS with mkntfs and ntfs-3g, FAT12/16/32 with mkfs.fat and mtools; files
of many sizes, some written interleaved so they fragment, then every file deleted), runs
`norvex-cli scan --dfxml` and `fiwalk -x` on each, validates ours with
`xmllint --noout --schema`, reads both back with Python's XML parser and, for every deleted file
both list, compares name, size, entry number (inode) and byte runs (file offset, image offset,
length; resident data by length). Prints the figures per volume. On FAT The Sleuth Kit guesses a
deleted file's later clusters its own way (it takes the next free clusters), so the runs of a
fragmented FAT file may differ; they are counted apart.

    bench/dfxml_fiwalk_check.py [CLI] [SCHEMA]
Needs root for the ntfs-3g mount (FUSE); without it the NTFS volume is left out.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
CLI = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "cli", "norvex-cli")
SCHEMA = sys.argv[2] if len(sys.argv) > 2 else "/work/shared/dfxml/dfxml.xsd"


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True, **kw)


def contents(rng, count):
    """(name, bytes) pairs: empty, resident-sized, one cluster, many clusters."""
    sizes = [0, 1, 100, 700, 1000, 4095, 4096, 4097, 20000, 65536, 100000, 300001]
    out = []
    for i in range(count):
        size = sizes[i % len(sizes)] if i < len(sizes) else rng.choice(sizes) + rng.randrange(5000)
        out.append(("file%03d.bin" % i, bytes(rng.getrandbits(8) for _ in range(size))))
    return out


def ntfs_volume(path, rng):
    sh("truncate -s 32M '%s' && mkntfs -F -Q -c 4096 -L chk '%s'" % (path, path))
    mnt = tempfile.mkdtemp(prefix="dfxml-ntfs.")
    sh("ntfs-3g '%s' '%s'" % (path, mnt))
    try:
        os.mkdir(os.path.join(mnt, "docs"))
        os.mkdir(os.path.join(mnt, "docs", "old"))
        files = contents(rng, 60)
        handles = []
        # Written in turns, a chunk each, so the larger files fragment.
        for i, (name, data) in enumerate(files):
            folder = ["", "docs", "docs/old"][i % 3]
            handles.append((open(os.path.join(mnt, folder, name), "wb"), data))
        for start in range(0, 400000, 8192):
            for f, data in handles:
                if start < len(data):
                    f.write(data[start:start + 8192])
                    f.flush()
        for f, _ in handles:
            f.close()
        # Every file deleted: nothing live that a rescan could reuse.
        shutil.rmtree(os.path.join(mnt, "docs"))
        for name, _ in files:
            p = os.path.join(mnt, name)
            if os.path.exists(p):
                os.unlink(p)
    finally:
        sh("umount '%s'" % mnt)
        os.rmdir(mnt)


WRITTEN = {}  # a file's name without its first character (deleted FAT names lose it) -> its bytes


def bytes_at(image, runs):
    out = b""
    with open(image, "rb") as f:
        for run in runs:
            if run[0] == "resident":
                return None
            f.seek(int(run[1]))
            out += f.read(int(run[2]))
    return out


def fat_volume(path, bits, rng):
    size, per_cluster = {12: ("4M", 4), 16: ("32M", 2), 32: ("64M", 1)}[bits]
    sh("truncate -s %s '%s' && PATH=$PATH:/usr/sbin mkfs.fat -F %d -s %d '%s'" % (size, path, bits, per_cluster, path))
    work = tempfile.mkdtemp(prefix="dfxml-fat.")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    try:
        files = contents(rng, 30)
        WRITTEN.clear()
        WRITTEN.update({name[1:]: data for name, data in files})
        sh("mmd -i '%s' ::/DOCS" % path, env=env)
        names = []
        for i, (name, data) in enumerate(files):
            local = os.path.join(work, name)
            with open(local, "wb") as f:
                f.write(data)
            target = "::/DOCS/" + name if i % 2 else "::/" + name
            sh("mcopy -i '%s' '%s' '%s'" % (path, local, target), env=env)
            names.append(target)
            # A small file deleted between writes leaves holes later files fill: fragments.
            if i % 5 == 4:
                sh("mdel -i '%s' '%s'" % (path, names.pop(-2)), env=env)
        for n in names:
            sh("mdel -i '%s' '%s'" % (path, n), env=env)
        sh("mrd -i '%s' ::/DOCS" % path, env=env)
    finally:
        shutil.rmtree(work)


def local(tag):
    return tag.rsplit("}", 1)[-1]


def deleted_objects(xml_text):
    """filename -> (size, inode, runs) of the fileobjects marked unallocated."""
    root = ET.fromstring(xml_text)
    out = {}
    for fo in root.iter():
        if local(fo.tag) != "fileobject":
            continue
        fields = {}
        runs = []
        for child in fo:
            name = local(child.tag)
            if name == "byte_runs":
                for run in child:
                    a = run.attrib
                    if a.get("type") == "resident":
                        runs.append(("resident", a.get("len")))
                    else:
                        runs.append((a.get("file_offset"), a.get("img_offset"), a.get("len")))
            elif name != "parent_object":
                fields[name] = (child.text or "").strip()
        if fields.get("unalloc") != "1" and fields.get("alloc") != "0":
            continue
        out[fields.get("filename", "")] = (fields.get("filesize"), fields.get("inode"), tuple(runs),
                                          fields.get("compressed") == "1")
    return out


def check(label, image, runs_exact):
    ours_path = image + ".dfxml"
    subprocess.run([CLI, "scan", "--dfxml", ours_path, image], check=False, capture_output=True)
    valid = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, ours_path], capture_output=True, text=True)
    with open(ours_path, encoding="utf-8") as f:
        ours = deleted_objects(f.read())
    theirs = deleted_objects(sh("fiwalk -x '%s'" % image).stdout)
    both = sorted(set(ours) & set(theirs))
    same = {"size": 0, "inode": 0, "runs": 0}
    wrong = []
    for name in both:
        o, t = ours[name], theirs[name]
        same["size"] += o[0] == t[0]
        same["inode"] += o[1] == t[1]
        same["runs"] += o[2] == t[2]
        if o[0] != t[0] or o[1] != t[1] or (runs_exact and o[2] != t[2]):
            wrong.append("  %s: ours %s, fiwalk's %s" % (name, o[:3], t[:3]))
    print("%s: schema %s; deleted files: ours %d, fiwalk's %d, both %d; same size %d, same inode %d, same byte runs %d"
          % (label, "valid" if valid.returncode == 0 else "INVALID " + valid.stderr.strip()[:200], len(ours),
             len(theirs), len(both), same["size"], same["inode"], same["runs"]))
    only_theirs = sorted(set(theirs) - set(ours))
    if only_theirs:
        print("  listed by fiwalk only: %s" % ", ".join(only_theirs[:10]))
    for line in wrong[:10]:
        print(line)
    if not runs_exact:
        # Which runs hold the bytes that were written: the volume's own truth.
        right = {"ours": 0, "fiwalk's": 0}
        differ = [n for n in both if ours[n][2] != theirs[n][2]]
        for name in differ:
            data = WRITTEN.get(os.path.basename(name)[1:])
            right["ours"] += data is not None and bytes_at(image, ours[name][2]) == data
            right["fiwalk's"] += data is not None and bytes_at(image, theirs[name][2]) == data
        if differ:
            print("  byte runs differ on %d files (a deleted FAT file's later clusters); the runs hold the bytes "
                  "written: ours on %d, fiwalk's on %d" % (len(differ), right["ours"], right["fiwalk's"]))
    return valid.returncode == 0 and not wrong


def main():
    rng = random.Random(25)
    work = tempfile.mkdtemp(prefix="dfxml-check.")
    ok = True
    try:
        if os.geteuid() == 0 and os.path.exists("/dev/fuse"):
            img = os.path.join(work, "ntfs.img")
            ntfs_volume(img, rng)
            ok = check("NTFS", img, True) and ok
        else:
            print("NTFS: left out (the ntfs-3g mount needs root and /dev/fuse)")
        for bits in (12, 16, 32):
            img = os.path.join(work, "fat%d.img" % bits)
            fat_volume(img, bits, rng)
            ok = check("FAT%d" % bits, img, False) and ok
    finally:
        shutil.rmtree(work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
