"""Data and ratios of bench/copy_local.sh.

  copy_local_data.py make WORK SMALL LARGE LARGE_MIB CHANGE_MIB
  copy_local_data.py flip FILE      one byte in the middle, mtime + 1 s
  copy_local_data.py ratios DIR     the ratios of hyperfine's JSON results
"""
import json
import os
import random
import sys


def fill(path, size):
    with open(path, "wb") as f:
        while size > 0:
            n = min(size, 1 << 20)
            f.write(os.urandom(n))
            size -= n


def make(work, small, large, large_mib, change_mib):
    rng = random.Random(19)
    block = os.urandom(65536)
    os.makedirs(f"{work}/small")
    for d in range(20):
        os.mkdir(f"{work}/small/d{d}")
    for i in range(small):
        n = rng.randrange(0, 65537)
        with open(f"{work}/small/d{i % 20}/f{i}", "wb") as f:
            f.write(block[:n])
    os.makedirs(f"{work}/large")
    for i in range(large):
        fill(f"{work}/large/f{i}", large_mib << 20)
    os.makedirs(f"{work}/change")
    fill(f"{work}/change/big", change_mib << 20)


def flip(path):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2)
        b = f.read(1)
        f.seek(size // 2)
        f.write(bytes([b[0] ^ 0x5A]))
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


def ratios(d):
    def means(name):
        with open(f"{d}/{name}.json") as f:
            return {r["command"].split(" (")[0]: r["mean"] for r in json.load(f)["results"]}

    small, large, noop, one = (means(n) for n in ("small", "large", "noop", "one_byte"))
    v = "vez rsync -a"
    print()
    print(f"small    vez/rsync {small[v] / small['rsync -a']:.2f}  vez/cp {small[v] / small['cp -a']:.2f}"
          "  (goal vez/rsync <= 0.6)")
    print(f"large    vez/cp {large[v] / large['cp -a']:.2f}  vez/rsync {large[v] / large['rsync -a']:.2f}"
          "  (goal vez/cp <= 1.0)")
    print(f"no-op    vez/rsync {noop[v] / noop['rsync -a']:.2f}  (goal <= 0.7)")
    print(f"one byte vez/rsync {one[v] / one['rsync -a']:.2f}"
          f"  vez/rsync --no-whole-file {one[v] / one['rsync -a --no-whole-file']:.2f}")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2], *map(int, sys.argv[3:7]))
    elif cmd == "flip":
        flip(sys.argv[2])
    elif cmd == "ratios":
        ratios(sys.argv[2])
    else:
        sys.exit(f"unknown command {cmd}")
