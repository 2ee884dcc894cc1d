#!/usr/bin/env bash
# The content search against PhotoRec on one image, in the same run and cache state:
#   bench/carve_vs_photorec.sh IMAGE EXPECT [NORVEX_CLI]
# IMAGE: a volume or disk image; EXPECT: "sha256 size name" lines of the files that were on it
# (as the card builders write them). Prints, for each tool, the files restored byte-exact, the
# files restored with the right content and a tail of extra bytes, and the time taken; and
# the time of one sequential read of the image (dd bs=4M) for scale.
set -euo pipefail
img="${1:?image}"
expect="${2:?expect file}"
cli="${3:-build/cli/norvex-cli}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

count() {  # folder -> "exact tail" counts against EXPECT
  python3 - "$1" "$expect" <<'PY'
import hashlib, os, sys
folder, expect = sys.argv[1], sys.argv[2]
want = {}
for line in open(expect):
    h, size, name = line.split(None, 2)
    want[h] = (int(size), name.strip())
files = []
for root, _, names in os.walk(folder):
    for n in names:
        p = os.path.join(root, n)
        files.append(open(p, "rb").read())
exact = set(); tail = set()
hashes = {hashlib.sha256(d).hexdigest() for d in files}
for h, (size, name) in want.items():
    if h in hashes: exact.add(h); continue
    for d in files:
        if len(d) > size and hashlib.sha256(d[:size]).hexdigest() == h: tail.add(h); break
print(len(exact), len(tail), len(want), len(files))
PY
}

t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc; }
# Every timed run starts from the same cache state: cold where the machine lets us drop the
# page cache, else warm (the image read once before).
cold() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || cat "$img" > /dev/null; }

cold; dd_time=$(t dd if="$img" of=/dev/null bs=4M)
cold; scan_time=$(t "$cli" scan --carve "$img")
cold; nv_time=$(t "$cli" undelete --carve --to "$work/norvex" "$img")
mkdir -p "$work/photorec"
img="$(realpath "$img")"
# PhotoRec writes its photorec.log into the current folder: run it in the work folder.
cold; pr_time=$(cd "$work" && t photorec /log /d "$work/photorec/f" /cmd "$img" partition_none,wholespace,search)
read -r nx nt nw nf < <(count "$work/norvex")
read -r px pt pw pf < <(count "$work/photorec")
printf 'image %s (%s files expected)\n' "$img" "$nw"
printf 'norvex:   %3d byte-exact, %3d with a tail, %4d files written, %6.2f s\n' "$nx" "$nt" "$nf" "$nv_time"
printf 'photorec: %3d byte-exact, %3d with a tail, %4d files written, %6.2f s\n' "$px" "$pt" "$pf" "$pr_time"
printf 'dd bs=4M: %6.2f s; search (scan --carve) %6.2f s; search/dd %.2f, search+restore/photorec %.2f\n' \
  "$dd_time" "$scan_time" "$(echo "$scan_time / $dd_time" | bc -l)" "$(echo "$nv_time / $pr_time" | bc -l)"
