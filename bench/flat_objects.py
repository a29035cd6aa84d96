"""Writes N files of 4 KiB of random bytes directly under TOP (k000000 ...),
the S3 benchmarks' small objects.
    bench/flat_objects.py TOP N"""
import os
import sys

top, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(top, "k%06d" % i), "wb") as f:
        f.write(os.urandom(4096))
