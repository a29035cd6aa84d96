#!/usr/bin/env python3
"""Where a start's page faults go, beside bench/startup.sh's times.

On a virtual machine a page fault costs about as much as the rest of a
short process, and fault-around maps up to 64 KiB of cached code at once,
so what decides the cost of `vez --build-identity` is how many separate
places of the image a start touches. The release link places the code run
before main, by --build-identity and at exit first and together, in the
order of cmake/startup-order.txt.

Prints, for /bin/true and each vez, the mean minor page faults of one run
(from wait4's resource usage) and the median wall time of a run as a ratio
to /bin/true's, over RUNS rounds that each start every command once, in
turn (on a loaded machine hyperfine's blocks of one command each see
different loads; interleaved runs see the same). Where valgrind is installed it
also lists the functions of vez's own image that a start runs but
cmake/startup-order.txt does not name (add them there after a change moved
code onto the start's path), and the 64 KiB windows of code they lie in.
pugixml's functions are not listed: Debian's archive keeps them in one
section, which stays where it is. The variables at the end of the list are
those a start writes outside the page the kernel already zeroed (found
with valgrind --tool=lackey --trace-mem=yes).

    bench/startup_order.py [--runs N] [path/to/vez ...]   (default: build/release/vez)
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = os.path.join(TOP, "cmake", "startup-order.txt")
# Functions of archives built without a section per function: the link
# cannot move them one by one.
IMMOVABLE = re.compile(r"_ZN4pugi")


def measure(commands, runs):
    """Per command: mean minor page faults and median wall seconds of one
    run, the commands started in turn, forwards and backwards alternately."""
    faults = [0] * len(commands)
    times = [[] for _ in commands]
    with open(os.devnull, "wb") as null:
        for round_number in range(runs):
            order = range(len(commands))
            for k in (order if round_number % 2 == 0 else reversed(order)):
                argv = commands[k]
                started = time.perf_counter()
                pid = os.posix_spawn(argv[0], argv, os.environ,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
                _, status, usage = os.wait4(pid, 0)
                times[k].append(time.perf_counter() - started)
                if os.waitstatus_to_exitcode(status) != 0:
                    sys.exit(f"{' '.join(argv)} failed")
                faults[k] += usage.ru_minflt
    return [(f / runs, statistics.median(t)) for f, t in zip(faults, times)]


def functions_run(vez):
    """The mangled names of the functions in vez's own image that one start
    runs, with their addresses (valgrind's callgrind)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no",
                        f"--callgrind-out-file={out}", vez, "--build-identity"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        # Names are given once, at an id's first use, on ob=/cob= (objects)
        # and fn=/cfn= (functions) lines; later lines give the id alone.
        objects, functions, run, current = {}, {}, set(), None
        with open(out) as f:
            for line in f:
                m = re.match(r"(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
                if not m:
                    continue
                kind, number, name = m.groups()
                table = objects if kind.endswith("ob") else functions
                if name:
                    table[number] = name
                if kind == "ob":
                    current = number
                elif kind == "fn":
                    run.add((current, number))
    image = os.path.realpath(vez)
    names = {functions[f] for o, f in run if objects.get(o) == image and f in functions}
    symbols = {}
    nm = subprocess.run(["nm", "--defined-only", vez], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            symbols.setdefault(parts[2], int(parts[0], 16))
    return {n: symbols.get(n) for n in names}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("vez", nargs="*", default=[os.path.join(TOP, "build/release/vez")])
    args = parser.parse_args()
    ordered = {l.strip() for l in open(ORDER) if l.strip()}
    paths = [os.path.abspath(v) for v in args.vez]
    results = measure([["/bin/true"]] + [[v, "--build-identity"] for v in paths], args.runs)
    base_faults, base_time = results[0]
    print(f"/bin/true: {base_faults:.1f} page faults per run, median {base_time * 1e3:.2f} ms")
    for vez, (faults, median) in zip(paths, results[1:]):
        print(f"{vez} --build-identity: {faults:.1f} page faults per run, "
              f"median {median / base_time:.2f}x /bin/true")
        if not shutil.which("valgrind"):
            continue
        run = functions_run(vez)
        windows = sorted({a >> 16 for a in run.values() if a is not None})
        print(f"  code run at start: {len(run)} functions in {len(windows)} windows of 64 KiB")
        for name in sorted(n for n in run if n not in ordered and re.fullmatch(r"[\w.$]+", n)
                           and not n.startswith("0x") and not IMMOVABLE.match(n)):
            where = f"{run[name]:#x}" if run[name] is not None else "?"
            print(f"  not in cmake/startup-order.txt: {name} at {where}")


if __name__ == "__main__":
    main()
