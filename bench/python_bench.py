"""The Python module's and the census's costs, as ratios of measurements
interleaved in one run (absolute times on a shared machine move, ratios
hold), numbered on from fwdesc_bench's:

  7. fwdesc.describe() on a named image against the library's own call,
     timed in C++ in the same process (goal: within 2x);
  8. the walk and describe_many over 3,000 small images against
     `fwdesc -r` over the same tree (goal: at least 0.8 of its speed);
  9. the census on a LocalCluster of N workers against `fwdesc -r -j N`
     over 100,000 small images, with the imports and the cluster's start-up
     shown apart (goal: at least 0.3 of its speed after start-up).

    python3 bench/python_bench.py --tool BUILD/tool/fwdesc [--quick] [--workers N]
"""

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

import fwdesc

results = []


def report(name, ratio, goal, better_when_higher, detail):
    met = ratio >= goal if better_when_higher else ratio <= goal
    sign = ">=" if better_when_higher else "<="
    results.append(met)
    print(f"{name}\n    {detail}\n    ratio {ratio:.2f} (goal {sign} {goal:.2f}): {'met' if met else 'MISSED'}")


def build(tool, path, *args):
    subprocess.run([tool, "build", *args, "-o", str(path)], check=True, stdout=subprocess.DEVNULL)


def make_tree(tool, root, files):
    """Small images of every kind in directories of 1,000: named images
    written here, copies of sectioned and fixed-header images made by the
    tool's builder."""
    templates = root / "templates"
    templates.mkdir(parents=True)
    build(tool, templates / "s.bin", "sectioned", "-s", "RTOS:1:600", "-s", "File System:1:300")
    build(tool, templates / "f.bin", "fixed", "--body-size", "512")
    build(tool, templates / "c.bin", "sectioned", "-s", "RTOS:1:400", "--corrupt-section", "1")
    sources = [p.read_bytes() for p in sorted(templates.iterdir())]
    tree = root / "tree"
    for i in range(files):
        directory = tree / f"d{i // 1000:04d}"
        if i % 1000 == 0:
            directory.mkdir(parents=True)
        if i % 4 == 0:
            name = f"kevro-b{i % 31}.{100 + i % 900}-{10 + i % 90}.X/".encode()
            data = name + b"\0" * (256 - len(name))
        else:
            data = sources[i % len(sources)]
        (directory / f"i{i:06d}.bin").write_bytes(data)
    shutil.rmtree(templates)
    return tree


def run_tool(tool, *args):
    start = time.perf_counter()
    subprocess.run([tool, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def bench_describe(tool, work, rounds):
    named = work / "named.bin"
    build(tool, named, "named", "kevro-alpha-bet.345-67.QR8/", "--size", "4096")
    path = str(named)
    calls = 20000
    python_times, library_times = [], []
    for _ in range(rounds):
        python_times.append(min(timeit.repeat(lambda: fwdesc.describe(path), number=calls, repeat=3)) / calls)
        library_times.append(fwdesc._fwdesc._library_call_seconds(path, calls * 3))
    p, c = statistics.median(python_times), statistics.median(library_times)
    report("7. describe() on a named image against the library's call", p / c, 2.0, False,
           f"describe() {p * 1e6:.2f} us, getFirmwareDescription {c * 1e6:.2f} us (lower ratio is better)")


def bench_describe_many(tool, work, files, rounds):
    from fwdesc import census
    tree = make_tree(tool, work / "small", files)
    tool_times, python_times = [], []
    for _ in range(rounds):
        tool_times.append(run_tool(tool, "-r", str(tree)))
        start = time.perf_counter()
        fwdesc.describe_many([p for p, _ in census.expand_paths([tree])])
        python_times.append(time.perf_counter() - start)
    t, p = statistics.median(tool_times), statistics.median(python_times)
    report(f"8. walk + describe_many over {files:,} small images against fwdesc -r", t / p, 0.8, True,
           f"fwdesc -r {t * 1e3:.1f} ms, walk + describe_many {p * 1e3:.1f} ms (speed ratio)")


def bench_census(tool, work, files, workers, rounds):
    start = time.perf_counter()
    import distributed
    from fwdesc import census
    imported = time.perf_counter() - start
    tree = make_tree(tool, work / "archive", files)
    start = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    client.wait_for_workers(workers)
    # The workers import the module on their first task.
    client.run(lambda: __import__("fwdesc.census"))
    started = time.perf_counter() - start
    tool_times, census_times = [], []
    try:
        for _ in range(rounds):
            tool_times.append(run_tool(tool, "-r", "--json", "-j", str(workers), str(tree)))
            begin = time.perf_counter()
            result = census.run_census([tree], client)
            result.summary()
            census_times.append(time.perf_counter() - begin)
            assert len(result) == files
    finally:
        client.close()
        cluster.close()
    t, c = statistics.median(tool_times), statistics.median(census_times)
    report(f"9. census on a LocalCluster of {workers} workers against fwdesc -r --json -j {workers}, "
           f"{files:,} small images", t / c, 0.3, True,
           f"fwdesc {t:.2f} s; census {c:.2f} s after start-up (walk {result.timings['walk']:.2f} s, "
           f"describe {result.timings['describe']:.2f} s, collect {result.timings['collect']:.2f} s); "
           f"imports {imported:.2f} s and cluster start-up {started:.2f} s apart")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    rounds = 3 if args.quick else 5
    with tempfile.TemporaryDirectory(prefix="fwdesc-pybench-") as work:
        work = Path(work)
        bench_describe(args.tool, work, rounds)
        bench_describe_many(args.tool, work, 3000, rounds)
        bench_census(args.tool, work, 20000 if args.quick else 100000, args.workers, rounds)
    print(f"\npython goals: {sum(results)} met, {len(results) - sum(results)} missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
