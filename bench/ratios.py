"""Prints the ratio of the mean times of pairs of commands from a hyperfine
--export-json file, one "A / B: ratio" line per pair, in the order given.
    bench/ratios.py RESULTS.json A B [A B ...]
A and B are hyperfine command names (-n)."""
import json
import sys

means = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
pairs = sys.argv[2:]
if not pairs or len(pairs) % 2:
    sys.exit("ratios.py: give the results file and pairs of command names")
for a, b in zip(pairs[::2], pairs[1::2]):
    print(f"{a} / {b}: {means[a] / means[b]:.2f}")
