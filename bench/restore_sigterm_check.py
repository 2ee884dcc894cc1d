#!/usr/bin/env python3
"""An undelete with a CSV report, stopped by SIGTERM while it writes into a FUSE-mounted exFAT
volume: every row the report has must name a file on the destination whose bytes match the
row's size and hashes, the destination's own files stay as they were, and the volume checks
clean after the unmount.

  bench/restore_sigterm_check.py CLI IMAGE [SECONDS]

Needs root (a loop device and exfat-fuse). IMAGE: a volume with many deleted files (e.g.
bench/out/ntfs20k.img); SECONDS: when the stop comes (default 0.6).
"""
import csv, hashlib, os, signal, subprocess, sys, tempfile, time

cli, image = sys.argv[1], sys.argv[2]
after = float(sys.argv[3]) if len(sys.argv) > 3 else 0.6
work = tempfile.mkdtemp(prefix="norvex-sigterm.")
dest_img, mnt = os.path.join(work, "dest.img"), os.path.join(work, "mnt")
os.mkdir(mnt)
with open(dest_img, "wb") as f:
    f.truncate(2 << 30)
subprocess.run(["mkfs.exfat", "-L", "DEST", dest_img], check=True, capture_output=True)
loop = subprocess.run(["losetup", "-f", "--show", dest_img], check=True, capture_output=True, text=True).stdout.strip()
failures = []
try:
    subprocess.run(["mount.exfat-fuse", loop, mnt], check=True, capture_output=True)
    live = os.path.join(mnt, "keep.bin")
    with open(live, "wb") as f:
        f.write(os.urandom(3 << 20))
    live_hash = hashlib.sha256(open(live, "rb").read()).hexdigest()
    report = os.path.join(mnt, "report.csv")
    p = subprocess.Popen([cli, "undelete", "--keep-folders", "--csv", report, "--to", os.path.join(mnt, "out"), image],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(after)
    p.send_signal(signal.SIGTERM)
    rc = p.wait()
    rows = list(csv.DictReader(open(report, newline="")))
    outcomes = {}
    for r in rows:
        outcomes[r["Outcome"]] = outcomes.get(r["Outcome"], 0) + 1
        if not r["MD5"]:
            continue
        data = open(r["Restored to"], "rb").read()
        if len(data) != int(r["Bytes restored"]):
            failures.append("size differs: " + r["Restored to"])
        elif hashlib.md5(data).hexdigest() != r["MD5"] or hashlib.sha256(data).hexdigest() != r["SHA-256"]:
            failures.append("hash differs: " + r["Restored to"])
    if hashlib.sha256(open(live, "rb").read()).hexdigest() != live_hash:
        failures.append("the destination's own file changed")
    print(f"exit status {rc}; report rows: {len(rows)} {outcomes}")
finally:
    subprocess.run(["umount", mnt])
    fsck = subprocess.run(["fsck.exfat", "-n", loop], capture_output=True, text=True)
    if fsck.returncode != 0:
        failures.append("fsck.exfat: " + fsck.stdout.strip().splitlines()[-1])
    subprocess.run(["losetup", "-d", loop])
    os.remove(dest_img)
    os.rmdir(mnt)
    os.rmdir(work)
print("\n".join(failures) if failures else "every reported file matches its row; the volume checks clean")
sys.exit(1 if failures else 0)
