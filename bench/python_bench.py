"""The Python module's and the census's costs, as ratios of measurements
interleaved in one run (absolute times on a shared machine move, ratios
hold), numbered on from fwdesc_bench's:

  7. fwdesc.describe() on a named image against the library's own call,
     timed in C++ in the same process (goal: within 2x);
  8. the walk and describe_many over 3,000 small images against
     `fwdesc -r` over the same tree (goal: at least 0.8 of its speed);
  9. the census over one tree of small images on tmpfs (1,000,000 by
     default, made by small_tree.py and kept for the next run), on a
     LocalCluster of N workers, its start-up and the PostgreSQL server's
     shown apart: a full census into PostgreSQL against
     `fwdesc -r --json -j N` (goal: at most 2x); into SQLite (goal: at
     least 100,000 rows a second); a rerun with nothing changed and with 1%
     of the files changed against the full run (goals: at most 0.5 and
     0.6); the client's peak memory, a process of its own writing SQLite
     and a .jsonl file (goals: at most 300 MiB, and at most 20% more over
     the whole tree than over a tenth of it).

    python3 bench/python_bench.py --tool BUILD/tool/fwdesc [--quick] [--workers N]
        [--census-files N] [--rounds N] [--tree-folder DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

import fwdesc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import small_tree  # noqa: E402

results = []


def report(name, ratio, goal, better_when_higher, detail):
    met = ratio >= goal if better_when_higher else ratio <= goal
    sign = ">=" if better_when_higher else "<="
    results.append(met)
    print(f"{name}\n    {detail}\n    ratio {ratio:.2f} (goal {sign} {goal:.2f}): {'met' if met else 'MISSED'}")


def build(tool, path, *args):
    subprocess.run([tool, "build", *args, "-o", str(path)], check=True, stdout=subprocess.DEVNULL)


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


def walk_paths(tree):
    """The files of the tree in the tool's order."""
    if hasattr(fwdesc, "walk"):
        return [p for p, error in fwdesc.walk([tree]) if error is None]
    return [entry.path for d in sorted(os.scandir(tree), key=lambda e: e.name)
            for entry in sorted(os.scandir(d.path), key=lambda e: e.name)]


def bench_describe_many(tool, work, files, rounds):
    tree = small_tree.make_tree(tool, work / "small", files)
    tool_times, python_times = [], []
    for _ in range(rounds):
        tool_times.append(run_tool(tool, "-r", str(tree)))
        start = time.perf_counter()
        fwdesc.describe_many(walk_paths(tree))
        python_times.append(time.perf_counter() - start)
    t, p = statistics.median(tool_times), statistics.median(python_times)
    report(f"8. walk + describe_many over {files:,} small images against fwdesc -r", t / p, 0.8, True,
           f"fwdesc -r {t * 1e3:.1f} ms, walk + describe_many {p * 1e3:.1f} ms (speed ratio)")


def census_into(client, tree, url, **options):
    """One census run of `tree` kept in `url`: (seconds, the run's counts)."""
    from fwdesc import census, census_database as db
    begin = time.perf_counter()
    database = db.connect(db.parse_location(url), create=True)
    run = db.begin_run(database, [str(tree)], {}, "bench", census._now())
    result = census.run_census([tree], client, database=database, run=run, **options)
    counts = db.end_run(database, run, "finished", census._now(), result.files, result.unreadable)
    database.close()
    counts["write_seconds"] = result.write_seconds
    return time.perf_counter() - begin, counts


# Runs a command and prints its peak memory in KiB. A process's peak
# counts the memory of the process it was forked from until it exec'd: the
# command is forked from this small interpreter, not from the bench's,
# which holds the cluster's client and grows from round to round.
_PEAK_OF_CHILD = (
    "import os, subprocess, sys\n"
    "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
    "_, status, usage = os.wait4(child.pid, 0)\n"
    "print(usage.ru_maxrss)\n"
    "sys.exit(os.waitstatus_to_exitcode(status))\n")


def client_peak_mib(scheduler, arguments, scratch):
    """The census client's peak memory (a process of its own, writing
    SQLite and a .jsonl file) over `arguments`."""
    database, out = scratch / "peak.sqlite", scratch / "peak.jsonl"
    for leftover in (database, out):
        if leftover.exists():
            leftover.unlink()
    peak = subprocess.run([sys.executable, "-c", _PEAK_OF_CHILD, sys.executable, "-m", "fwdesc.census",
                           *map(str, arguments), "--scheduler", scheduler, "--database", str(database),
                           "--out", str(out)], stdout=subprocess.PIPE, text=True, check=False)
    for leftover in (database, out):
        if leftover.exists():
            leftover.unlink()
    return int(peak.stdout.strip() or 0) / 1024


def change_one_percent(tree, files, round_number):
    """A new mtime for one file in a hundred: the rerun describes them."""
    for i in range(0, files, 100):
        path = os.path.join(small_tree.directory_of(tree, i), "image-%07d.bin" % i)
        st = os.stat(path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000 * (round_number + 1)))


def bench_census(tool, work, tree_folder, files, workers, rounds):
    """9. The census over one tree of small images on tmpfs, on a
    LocalCluster of `workers` processes, its start-up timed apart."""
    start = time.perf_counter()
    import distributed
    from fwdesc import census  # noqa: F401 (the import is timed)
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))
    from servers import PostgreSQLServer, create_database
    imported = time.perf_counter() - start
    start = time.perf_counter()
    tree = Path(small_tree.make_tree(tool, tree_folder, files))
    built = time.perf_counter() - start
    start = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    client.wait_for_workers(workers)
    client.run(lambda: __import__("fwdesc.census_walk"))
    started = time.perf_counter() - start
    start = time.perf_counter()
    server = PostgreSQLServer()
    server_started = time.perf_counter() - start
    print(f"9. the census over {files:,} small images in {tree} (made or found in {built:.1f} s), "
          f"a LocalCluster of {workers} workers (start-up {started:.2f} s, imports {imported:.2f} s, "
          f"PostgreSQL server {server_started:.2f} s, all apart)")
    directories = sorted(tree.iterdir())
    tenth = directories[:max(1, len(directories) // 10)]
    rows = {name: [] for name in ("tool", "full", "same", "one", "sqlite", "sqlite_overall", "peak_small", "peak_large")}
    try:
        for r in range(rounds):
            rows["tool"].append(run_tool(tool, "-r", "--json", "-j", str(workers), str(tree)))
            url = create_database(server.url, f"bench{r}")
            rows["full"].append(census_into(client, tree, url)[0])
            seconds, counts = census_into(client, tree, url)
            assert counts["described"] == 0, counts
            rows["same"].append(seconds)
            change_one_percent(tree, files, r)
            seconds, counts = census_into(client, tree, url)
            assert counts["changed"] == (files + 99) // 100, counts
            rows["one"].append(seconds)
            sqlite_file = work / f"bench{r}.sqlite"
            seconds, counts = census_into(client, tree, str(sqlite_file))
            sqlite_file.unlink()
            rows["sqlite"].append(counts["new"] / counts["write_seconds"])
            rows["sqlite_overall"].append(counts["new"] / seconds)
            rows["peak_small"].append(client_peak_mib(cluster.scheduler_address, tenth, work))
            rows["peak_large"].append(client_peak_mib(cluster.scheduler_address, [tree], work))
            print(f"    round {r + 1}: fwdesc -r --json -j {workers} {rows['tool'][-1]:.2f} s; into PostgreSQL "
                  f"{rows['full'][-1]:.2f} s, rerun {rows['same'][-1]:.2f} s, 1% changed {rows['one'][-1]:.2f} s; "
                  f"into SQLite {rows['sqlite'][-1]:,.0f} rows/s written ({rows['sqlite_overall'][-1]:,.0f} over the run); client peak {rows['peak_small'][-1]:.0f} MiB "
                  f"at {files // 10:,}, {rows['peak_large'][-1]:.0f} MiB at {files:,}", flush=True)
    finally:
        client.close()
        cluster.close()
        server.stop()
    m = {name: statistics.median(values) for name, values in rows.items()}

    def each(values, form):
        return ", ".join(form.format(v) for v in values)

    report(f"9a. full census into PostgreSQL against fwdesc -r --json -j {workers}", m["full"] / m["tool"], 2.0,
           False, f"census {m['full']:.2f} s, tool {m['tool']:.2f} s; each round: "
           f"{each([f / t for f, t in zip(rows['full'], rows['tool'])], '{:.2f}')}")
    report("9b. full census into SQLite, rows a second in the client's write transactions (thousands)",
           m["sqlite"] / 1000, 100, True,
           f"{m['sqlite']:,.0f} rows/s ({m['sqlite_overall']:,.0f} over the whole run); each round: "
           f"{each(rows['sqlite'], '{:,.0f}')}")
    report("9c. rerun with nothing changed against the full run (PostgreSQL)", m["same"] / m["full"], 0.5, False,
           f"rerun {m['same']:.2f} s; each round: "
           f"{each([a / b for a, b in zip(rows['same'], rows['full'])], '{:.2f}')}")
    report("9d. rerun with 1% of the files changed against the full run (PostgreSQL)", m["one"] / m["full"], 0.6,
           False, f"rerun {m['one']:.2f} s; each round: "
           f"{each([a / b for a, b in zip(rows['one'], rows['full'])], '{:.2f}')}")
    report(f"9e. client peak memory at {files:,} files, MiB", m["peak_large"], 300, False,
           f"each round: {each(rows['peak_large'], '{:.0f}')}")
    report(f"9f. client peak memory growth from {files // 10:,} to {files:,} files",
           m["peak_large"] / m["peak_small"] - 1, 0.2, False,
           f"{m['peak_small']:.0f} -> {m['peak_large']:.0f} MiB; each round: "
           f"{each([b / a - 1 for a, b in zip(rows['peak_small'], rows['peak_large'])], '{:.1%}')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--census-files", type=int, help="the census's tree (default 1,000,000; --quick 20,000)")
    parser.add_argument("--rounds", type=int, help="rounds of each measurement (default 5; --quick 3)")
    parser.add_argument("--tree-folder", default="/dev/shm/fwdesc-bench",
                        help="where the shared tree of small images is made and kept (tmpfs)")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 5)
    files = args.census_files or (20000 if args.quick else 1000000)
    with tempfile.TemporaryDirectory(prefix="fwdesc-pybench-", dir="/dev/shm") as work:
        work = Path(work)
        bench_describe(args.tool, work, rounds)
        bench_describe_many(args.tool, work, 3000, rounds)
        bench_census(args.tool, work, Path(args.tree_folder) / f"small-{files}", files, args.workers, rounds)
    print(f"\npython goals: {sum(results)} met, {len(results) - sum(results)} missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
