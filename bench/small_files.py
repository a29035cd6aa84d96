"""Writes N files of 1-16 KiB of random bytes into 20 directories under TOP
(d0..d19/fI), the same sizes on every run.
    bench/small_files.py TOP N"""
import os
import random
import sys

top, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(n):
    d = os.path.join(top, f"d{i % 20}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}"), "wb") as f:
        f.write(os.urandom(rng.randint(1024, 16384)))
