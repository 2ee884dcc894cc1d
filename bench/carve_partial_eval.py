#!/usr/bin/env python3
"""How true the ratings of broken files found by content are.

    bench/carve_partial_eval.py IMAGE ORIGINALS [NORVEX_CLI]

IMAGE: a card image (read only); ORIGINALS: a folder holding the files that were written to it
(bench/carve_eval.sh makes them again from their seeds). Each file the content search finds
broken is matched to the original whose first bytes it holds; the table shows how many bytes
from its start equal the original's and what share of the original that is, beside the
rating Norvex gives it (a broken file's rating is its share that is whole scaled into 1..66).
"""
import json
import os
import subprocess
import sys


def main():
    image, originals = sys.argv[1], sys.argv[2]
    cli = sys.argv[3] if len(sys.argv) > 3 else "build/cli/norvex-cli"
    out = subprocess.run([cli, "scan", "--carve", "--json", image], capture_output=True, check=True).stdout
    files = json.loads(out)["files"]
    known = {}
    for name in sorted(os.listdir(originals)):
        with open(os.path.join(originals, name), "rb") as f:
            known[name] = f.read()
    print(f"{'name':<14}{'size':>9}{'good':>9} {'original':<14}{'orig size':>10}{'same':>9}"
          f"{'true share':>11}{'quality':>8}{'q/66':>6}")
    errors = []
    with open(image, "rb") as img:
        for f in files:
            if f["quality"] >= 100 or f["quality"] < 0:
                continue
            img.seek(int(f["content_offset"]))
            data = img.read(int(f["size"]))
            head = data[:4096]
            match = next((n for n, b in known.items() if b[: len(head)] == head), None)
            if match is None:
                print(f"{f['name']:<14}{len(data):>9}{len(data):>9} (no original starts so)")
                continue
            orig = known[match]
            same = 0
            limit = min(len(orig), len(data))
            while same < limit and data[same] == orig[same]:
                same += 1
            share = same / len(orig)
            q = f["quality"]
            # The rating's band of shares: floor(share * 66) == q, or q 1 for any share below 2/66.
            errors.append(abs(share - q / 66))
            print(f"{f['name']:<14}{len(data):>9}{len(data):>9} {match:<14}{len(orig):>10}{same:>9}"
                  f"{share:>11.3f}{q:>8}{q / 66:>6.2f}")
    if errors:
        print(f"broken files: {len(errors)}; |true share - quality/66|: mean {sum(errors) / len(errors):.3f}, "
              f"max {max(errors):.3f}")


if __name__ == "__main__":
    main()
