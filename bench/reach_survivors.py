#!/usr/bin/env python3
"""Which old files survived a quick format of an NTFS volume, as seen from the raw bytes.

  reach_survivors.py IMAGE OLD_DIR OUT_DIR

OLD_DIR holds the files as they were written (relative paths as on the volume); OUT_DIR what a
recovery tool restored. A file "survived" when a file record that names it (signature, update
sequence checked) still lies in the volume outside the records the new MFT uses, and reading its
data through that record's own runs (or its resident value) gives back exactly the bytes that
were written. Prints the number written, the number surviving, and of those the number
restored byte-exact, and byte-exact under their own folder and name.
"""
import hashlib
import os
import struct
import sys


def fixed(rec):
    r = bytearray(rec)
    usa, count = struct.unpack_from('<HH', r, 4)
    if usa + 2 * count > len(r) or count < 2:
        return None
    check = r[usa:usa + 2]
    for i in range(1, count):
        end = i * 512
        if end > len(r) or r[end - 2:end] != check:
            return None
        r[end - 2:end] = r[usa + 2 * i:usa + 2 * i + 2]
    return bytes(r)


def attributes(r):
    a = struct.unpack_from('<H', r, 20)[0]
    while a + 16 <= len(r):
        t, length = struct.unpack_from('<II', r, a)
        if t == 0xFFFFFFFF or length < 16 or a + length > len(r):
            return
        yield t, r[a:a + length]
        a += length


def runs(attr):
    off = struct.unpack_from('<H', attr, 32)[0]
    lcn = 0
    while off < len(attr) and attr[off]:
        h = attr[off]
        ln, lo = h & 15, h >> 4
        count = int.from_bytes(attr[off + 1:off + 1 + ln], 'little')
        if lo:
            lcn += int.from_bytes(attr[off + 1 + ln:off + 1 + ln + lo], 'little', signed=True)
            yield lcn, count
        else:
            yield None, count
        off += 1 + ln + lo


def main():
    image, old_dir, out_dir = sys.argv[1:4]
    img = open(image, 'rb').read()
    cluster = struct.unpack_from('<H', img, 11)[0] * img[13]
    mft = struct.unpack_from('<q', img, 48)[0] * cluster
    # The records the new MFT holds: its $DATA size from record 0.
    r0 = fixed(img[mft:mft + 1024])
    new_end = mft
    for t, a in attributes(r0):
        if t == 0x80 and a[8]:
            new_end = mft + struct.unpack_from('<q', a, 40)[0]
    old = {}
    for root, _, files in os.walk(old_dir):
        for f in files:
            p = os.path.join(root, f)
            old[f] = (os.path.relpath(p, old_dir), hashlib.sha256(open(p, 'rb').read()).hexdigest())
    survived = set()
    for off in range(0, len(img) - 1023, 1024):
        if mft <= off < new_end or img[off:off + 4] != b'FILE':
            continue
        r = fixed(img[off:off + 1024])
        if r is None or struct.unpack_from('<Q', r, 32)[0]:
            continue
        name, data, size = None, None, 0
        for t, a in attributes(r):
            if t == 0x30 and not a[8]:
                v = a[struct.unpack_from('<H', a, 20)[0]:]
                n = v[64]
                if v[65] != 2:  # not the DOS name
                    name = v[66:66 + 2 * n].decode('utf-16le', 'replace')
            elif t == 0x80 and a[9] == 0 and data is None:
                if not a[8]:
                    vl, vo = struct.unpack_from('<IH', a, 16)
                    data = a[vo:vo + vl]
                else:
                    size = struct.unpack_from('<q', a, 48)[0]
                    buf = bytearray()
                    for lcn, count in runs(a):
                        buf += bytes(count * cluster) if lcn is None else img[lcn * cluster:(lcn + count) * cluster]
                    data = bytes(buf[:size])
        if name in old and data is not None and hashlib.sha256(data).hexdigest() == old[name][1]:
            survived.add(name)
    restored = {}
    for root, _, files in os.walk(out_dir):
        for f in files:
            p = os.path.join(root, f)
            restored.setdefault(hashlib.sha256(open(p, 'rb').read()).hexdigest(), []).append(os.path.relpath(p, out_dir))
    exact = [n for n in survived if old[n][1] in restored]
    placed = [n for n in exact if old[n][0] in restored[old[n][1]]]
    print(f"old files {len(old)}; surviving (record outside the new MFT and data intact through its runs) {len(survived)}; "
          f"restored byte-exact {len(exact)} ({100 * len(exact) // max(1, len(survived))}%), "
          f"byte-exact under their own folder and name {len(placed)} ({100 * len(placed) // max(1, len(survived))}%)")


if __name__ == '__main__':
    main()
