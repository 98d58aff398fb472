"""A census of firmware image archives on Dask.

    python3 -m fwdesc.census PATH... [--database URL [--full]] [--out FILE.csv|FILE.jsonl] [--sha256]
                                     [--scheduler ADDRESS | --workers N] [-L] [--timeout S] [--no-wait]
    python3 -m fwdesc.census --diff [RUN_A RUN_B] --database URL [--json]

The walk runs on the workers, as `fwdesc -r` walks (entries sorted by
name, symbolic links inside directories skipped unless -L): each task lists
a few directories, goes down into them for its share of work, describes
their files and hands the directories it did not reach back to the client,
which gives them to later tasks. The client writes the rows (--out) in the
walk's order as they arrive, holding only those that wait for an earlier
part of the walk, and prints a summary.

With --database the results are kept (census_database): a rerun describes
only the files that are new or whose size, mtime, ctime or inode changed,
marks those gone as removed, and keeps what each image was before; --diff
tells what changed between two runs, in either order (exit status 1 when
an image is new, removed, or changed in more than its metadata). With
--sha256 every row carries its file's SHA-256 (the tool's own, from the
same reading): a rerun with it reads again the unchanged files kept
without one, and keeps the digest of the others. Without --scheduler it
starts a LocalCluster here; with one, the workers must see the same file
system and import this package (start them with the interpreter of its
venv).
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import datetime
import importlib.util
import logging
import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Deque, Dict, List, Optional, Sequence, Tuple

from . import Summary
from . import census_database as db
from ._fwdesc import FileDifference, _escape_bytes, compare_files, difference_count_text
from .census_walk import CSV_HEADER, TaskOptions, TaskResult, Unit, census_task

# Exit statuses besides the tool's status bits (sysexits.h, as the tool's).
EXIT_USAGE = 64
EXIT_DATA = 65  # the database holds a census of another version or layout
EXIT_NO_INPUT = 66  # --diff: no database or no such run
EXIT_UNAVAILABLE = 69  # the database, the scheduler or the workers
EXIT_SOFTWARE = 70  # a task failed on the workers
EXIT_CANNOT_CREATE = 73  # --out's folder
EXIT_IO = 74  # a write failed during the run: a disk full, an I/O error
EXIT_BUSY = 75  # --no-wait: another census is setting the database up
EXIT_INTERRUPTED = 130


class CensusError(Exception):
    """A failure before or outside the work, with the exit status to give."""

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


def database_failure(error: Exception) -> CensusError:
    """The exit status of the database's failures (census_database's)."""
    if isinstance(error, db.WriteError):
        return CensusError(str(error), EXIT_IO)
    if isinstance(error, db.DatabaseBusy):
        return CensusError(str(error), EXIT_BUSY)
    if isinstance(error, db.LayoutError):
        return CensusError(str(error), EXIT_DATA)
    if isinstance(error, db.MissingDatabase):
        return CensusError(str(error), EXIT_NO_INPUT)
    return CensusError(str(error), EXIT_UNAVAILABLE)


# ---- The result -------------------------------------------------------------

@dataclass
class Census:
    """What a census found: counts, the files that could not be described,
    and the run it kept (with a database)."""

    files: int = 0
    described: int = 0
    unreadable: int = 0
    unreadable_shown: List[Tuple[str, str]] = field(default_factory=list)
    counts: Summary = field(default_factory=lambda: Summary([]))
    exit_bits: int = 0
    tasks: int = 0
    write_seconds: float = 0.0  # in the client's own write transactions (SQLite)
    run: Optional[int] = None
    run_resumed: bool = False
    run_counts: Dict[str, int] = field(default_factory=dict)

    def __len__(self) -> int:
        return self.files

    def summary(self) -> Summary:
        """The counts the report shows too (the describing layer's)."""
        return self.counts

    def add(self, result: TaskResult) -> None:
        self.files += result.files
        self.described += result.described
        self.unreadable += result.unreadable
        room = 20 - len(self.unreadable_shown)
        self.unreadable_shown.extend(result.unreadable_shown[:max(0, room)])
        self.counts.merge(result.summary)
        self.exit_bits |= result.exit_bits
        self.tasks += 1


# ---- Rows in the walk's order -----------------------------------------------

class _Slot:
    """A unit's place in the output: empty until its task's result comes,
    then its lines and the slots of the holes it left."""

    __slots__ = ("items", "next")

    def __init__(self):
        self.items: Optional[list] = None
        self.next = 0


class OrderedWriter:
    """Writes each unit's lines once every unit before it in the walk is
    written: a stack of the slots being written, no recursion."""

    def __init__(self, out):
        self.out = out
        self.root = _Slot()
        self.stack = [self.root]

    def drain(self) -> None:
        stack = self.stack
        while stack:
            slot = stack[-1]
            if slot.items is None:
                return
            if slot.next == len(slot.items):
                slot.items = ()  # written: nothing kept
                stack.pop()
                continue
            item = slot.items[slot.next]
            slot.items[slot.next] = None
            slot.next += 1
            if isinstance(item, _Slot):
                stack.append(item)
            elif item and self.out is not None:
                self.out.write(item)


# ---- The census -------------------------------------------------------------

def absolute_paths(arguments: Sequence) -> List[bytes]:
    """Paths as the workers must see them: absolute, as bytes."""
    return [os.path.abspath(os.fsencode(a)) for a in arguments]


def _tasks_for(holes: Sequence[Tuple[Unit, _Slot]], files_per_directory: float,
               free_threads: int, target_files: int) -> List[List[Tuple[Unit, _Slot]]]:
    """The holes in tasks of about target_files files each, but in as many
    tasks as there are idle threads when there are few holes."""
    per_task = max(1, min(256, int(target_files / max(1.0, files_per_directory))))
    if free_threads > 0:
        per_task = max(1, min(per_task, math.ceil(len(holes) / free_threads)))
    return [list(holes[i:i + per_task]) for i in range(0, len(holes), per_task)]


def _take_results(pending, slots, submit, database, census: Census, writer: OrderedWriter, threads: int,
                  target_files: int, on_result) -> None:
    """Takes each task's result as it comes: its batch written (SQLite),
    its counts added, its holes given to new tasks, its lines written in
    the walk's order."""
    directories = 0
    # Holes not yet given to a task: while no file has been walked, nothing
    # tells how many a task should take, so each idle thread gets one and
    # the rest wait for the first counts.
    waiting: List[Tuple[Unit, _Slot]] = []
    # Tasks made and not yet submitted: a few for each thread are out at a
    # time, so that results wait here for an earlier one only a few tasks
    # long, whatever the size of the tree.
    queued: Deque[List[Tuple[Unit, _Slot]]] = collections.deque()
    in_flight = 2 * threads
    for future in pending:
        try:
            result: TaskResult = future.result()
        except (db.WriteError, db.DatabaseError) as error:  # the database's, on a worker
            raise database_failure(error) from None
        except Exception as error:  # a task's own failure, not a lost worker
            raise CensusError(f"a task failed on the workers: {type(error).__name__}: {error}",
                              EXIT_SOFTWARE) from None
        unit_slots = slots.pop(future.key)
        future.release()
        del future
        if result.batch is not None and result.batch:
            started = time.perf_counter()
            db.write_batch(database, result.batch)
            census.write_seconds += time.perf_counter() - started
        census.add(result)
        directories += result.directories
        holes: List[Tuple[Unit, _Slot]] = []
        for slot, items in zip(unit_slots, result.items):
            for i, item in enumerate(items):
                if isinstance(item, Unit):
                    child = _Slot()
                    items[i] = child
                    holes.append((item, child))
            slot.items = items
        holes, waiting = waiting + holes, []
        if holes:
            free = threads - pending.count()
            if census.files == 0:
                taken, waiting = holes[:max(1, free)], holes[max(1, free):]
                for hole in taken:
                    submit([hole])
            else:
                queued.extend(_tasks_for(holes, census.files / max(1, directories), free, target_files))
        while queued and pending.count() < in_flight:
            submit(queued.popleft())
        writer.drain()
        if on_result is not None:
            on_result(census)


def run_census(arguments: Sequence, client, database: Optional[db.Database] = None,
               run: Optional[db.Run] = None, out=None, out_kind: Optional[str] = None,
               full: bool = False, follow_symlinks: bool = False, sha256: bool = False,
               target_files: int = 2000,
               on_result: Optional[Callable[[Census], None]] = None) -> Census:
    """Walks and describes `arguments` on `client`'s workers; writes each
    row's line to `out` (out_kind "jsonl" or "csv") in the walk's order,
    and with `database` keeps the results in `run`; with `sha256`, each
    row with its file's SHA-256. `on_result(census)` is
    called as each task's result is taken in (and again for a task run
    again after its worker was lost).

    A worker lost on the way costs only the tasks it held: the scheduler
    runs them again elsewhere, and every write of a task may be done
    twice."""
    from distributed import as_completed

    # The workers connect without the password: they have their own.
    location = database.location.without_password() if database is not None else None
    options = TaskOptions(run=run.id if run is not None else 0, database=location,
                          workers_write=location is not None and location.kind == "postgresql",
                          full=full, images_known=run is not None and (run.id > 1 or run.resumed),
                          follow_symlinks=follow_symlinks, sha256=sha256,
                          lines=out_kind if out is not None else None,
                          files=target_files)
    threads = sum(client.nthreads().values()) or 1
    census = Census()
    writer = OrderedWriter(out)
    if out is not None and out_kind == "csv":
        out.write(CSV_HEADER)

    slots: Dict[object, List[_Slot]] = {}
    pending = as_completed()

    # The arguments' tasks hand on every directory they meet at once, so
    # that all the workers have a share of a large tree from the start.
    argument_options = dataclasses.replace(options, files=1)

    def submit(group: List[Tuple[Unit, _Slot]]) -> None:
        units = [u for u, _ in group]
        arguments = all(u.argument for u in units)
        future = client.submit(census_task, units, argument_options if arguments else options, pure=False)
        slots[future.key] = [s for _, s in group]
        pending.add(future)

    roots = [Unit(path, (), argument=True) for path in absolute_paths(arguments)]
    if roots:
        writer.root.items = [_Slot() for _ in roots]
        # Any argument may be a large directory: a few to a task, in
        # several tasks for each thread.
        per_task = math.ceil(len(roots) / (8 * threads))
        pairs = list(zip(roots, writer.root.items))
        for start in range(0, len(pairs), per_task):
            submit(pairs[start:start + per_task])
    else:
        writer.root.items = []
    try:
        _take_results(pending, slots, submit, database, census, writer, threads, target_files, on_result)
    except BaseException:
        # Interrupted or failed: nothing more runs for this census, and no
        # future outlives the client.
        futures = list(pending.futures)
        pending.clear()
        if futures:
            client.cancel(futures)
        futures.clear()
        slots.clear()
        raise
    finally:
        if location is not None and location.kind == "postgresql":
            _close_idle_connections(client, location)
    return census


def _close_idle_connections(client, location: db.Location) -> None:
    """The workers let go of their connections to the database once the
    census is over: a cluster that lives on holds none of the server's."""
    from .census_walk import close_idle
    try:
        client.run(close_idle, location)
    except Exception:  # a worker gone: its connections went with it
        pass


# ---- Output -----------------------------------------------------------------

def print_summary(census: Census, out=None, unreadable_shown: int = 20) -> None:
    out = out if out is not None else sys.stdout
    summary = census.summary()
    out.write(f"{summary.files} files\n")
    tables = (("verdict", summary.verdict), ("flag", summary.flag), ("kind", summary.kind),
              ("product code", summary.product_code), ("version", summary.version))
    for title, counts in tables:
        out.write(f"\nby {title}:\n")
        for value, count in counts.items():
            out.write(f"  {count:>10}  {value}\n")
    out.write(f"\ncould not be described: {census.unreadable}\n")
    # Names as the tool writes them: no byte of a name reaches the
    # terminal or starts a line of its own.
    for path, error in census.unreadable_shown[:unreadable_shown]:
        out.write(f"  {_escape_bytes(path)}: {error}\n")
    if census.unreadable > unreadable_shown:
        out.write(f"  ... and {census.unreadable - unreadable_shown} more\n")
    if census.run is not None:
        c = census.run_counts
        resumed = f" (resumed: {census.described} described now)" if census.run_resumed else ""
        out.write(f"\nrun {census.run}: {c['described']} described, {c['new']} new, "
                  f"{c['changed']} changed, {c['removed']} removed{resumed}\n")


def exit_status(census: Census) -> int:
    """As the tool's: the OR of every file's status bits, plus 16 when some
    file could not be described."""
    return census.exit_bits


# ---- Differences between runs -----------------------------------------------

# The columns a side of a comparison is made from, and the keys the
# describing layer knows them by (the tool's JSON keys, and the file's
# status beside them). The layer compares the sides and shows what
# differs, as every front end shows it.
_FACT_KEYS = {"status": "status", "kind": "kind", "image_type": "imageType", "product_code": "productCode",
              "product_code_text": "productCodeText", "image_checksum": "imageChecksum",
              "version_short": "versionShort", "version_long": "versionLong", "vendor": "vendor",
              "product": "product", "description": "description", "error": "error", "size": "size",
              "mtime_ns": "mtimeNs", "ctime_ns": "ctimeNs", "device": "device", "inode": "inode",
              "sha256": "sha256"}
# Device and inode numbers are unsigned; the databases keep them signed.
_UNSIGNED_COLUMNS = ("device", "inode")


def _facts(path: bytes, state: Optional[Dict[str, object]]) -> Optional[Dict[str, object]]:
    """An image's state at one run as the layer's side of a comparison (None
    when it was not there)."""
    if state is None:
        return None
    facts: Dict[str, object] = {"pathBytes": path.hex()}
    for column, key in _FACT_KEYS.items():
        value = state[column]
        if column in _UNSIGNED_COLUMNS and value is not None:
            value = int(value) & 0xFFFF_FFFF_FFFF_FFFF
        facts[key] = value
    return facts


@dataclass
class RunDiff:
    """What changed from run_a to run_b: one FileDifference per image listed,
    ordered by path."""

    run_a: int
    run_b: int
    differences: List[FileDifference]

    @property
    def differs(self) -> bool:
        """Some image is new, removed, or changed in more than its metadata."""
        return any(d.differs for d in self.differences)


def diff_runs(database: db.Database, runs: Sequence[int]) -> RunDiff:
    """The differences from run A to run B (by default the last two runs);
    A may come after B."""
    ids = db.run_ids(database)
    if runs:
        run_a, run_b = int(runs[0]), int(runs[1])
        for r in (run_a, run_b):
            if r not in ids:
                raise CensusError(f"no run {r} in {database.location.describe()}", EXIT_NO_INPUT)
    else:
        if len(ids) < 2:
            raise CensusError(f"{database.location.describe()} holds {len(ids)} run(s); a diff needs two",
                              EXIT_NO_INPUT)
        run_a, run_b = ids[-2], ids[-1]
    differences = []
    for path, (before, after) in sorted(db.state_at(database, run_a, run_b, tuple(_FACT_KEYS)).items()):
        difference = compare_files(_facts(path, before), _facts(path, after))
        if difference is not None:
            differences.append(difference)
    return RunDiff(run_a, run_b, differences)


def print_diff(diff: RunDiff, as_json: bool, out) -> None:
    """As text: a count line, then a line per image; as JSON: a line per image."""
    if as_json:
        for difference in diff.differences:
            out.write(difference.json_line() + "\n")
        return
    out.write(f"run {diff.run_a} -> run {diff.run_b}: {difference_count_text(diff.differences)}\n")
    for difference in diff.differences:
        out.write(difference.text() + "\n")


# ---- The command ------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """Usage errors exit 64, as the tool's: 2 is a status bit here."""

    def error(self, message: str):
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="python3 -m fwdesc.census",
                     description="Describe every file of image trees on Dask, and keep the results.")
    parser.add_argument("paths", nargs="*", help="files and directories (walked recursively)")
    parser.add_argument("--database", metavar="URL",
                        help="keep the results: a SQLite file (PATH, sqlite:///PATH) or postgresql://...")
    parser.add_argument("--full", action="store_true",
                        help="with --database: describe every file, changed or not")
    parser.add_argument("--diff", nargs="*", metavar="RUN",
                        help="what changed between two runs of --database (default: the last two)")
    parser.add_argument("--json", action="store_true", help="--diff as JSON lines")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (default: a LocalCluster here)")
    parser.add_argument("--out", metavar="FILE", help="one row per file: FILE.csv or FILE.jsonl")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the LocalCluster (default: Dask's)")
    parser.add_argument("--task-files", type=int, default=2000, metavar="N",
                        help="the share of a task: it goes down into directories until it has N files "
                             "(default 2000; more for many workers, fewer tasks for the scheduler)")
    parser.add_argument("--timeout", type=float, default=10.0, metavar="SECONDS",
                        help="how long to wait for the scheduler and its workers (default 10)")
    parser.add_argument("--no-wait", action="store_true",
                        help="with --database: exit 75 rather than wait while another census sets it up")
    parser.add_argument("-L", "--follow-symlinks", action="store_true",
                        help="follow symbolic links met inside directories")
    parser.add_argument("--sha256", action="store_true",
                        help="give each file's SHA-256 (its row's sha256, and the lines' as fwdesc --sha256)")
    return parser


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


class _OutFile:
    """--out, created before any work (its folder made when missing); a
    write that fails later (a disk full) ends the census with one line."""

    def __init__(self, path: str):
        self.path = path
        folder = os.path.dirname(os.path.abspath(path))
        try:
            os.makedirs(folder, exist_ok=True)
            self.file = open(path, "w", newline="", encoding="utf-8")
        except OSError as error:
            raise CensusError(f"cannot write {path}: {error.strerror or error}", EXIT_CANNOT_CREATE) from None

    def _failed(self, error: OSError) -> CensusError:
        return CensusError(f"cannot write {self.path}: {error.strerror or error}", EXIT_IO)

    def write(self, text: str) -> None:
        try:
            self.file.write(text)
        except OSError as error:
            raise self._failed(error) from None

    def close(self) -> None:
        try:
            self.file.close()
        except OSError as error:
            raise self._failed(error) from None

    def abandon(self) -> None:
        """Closed after a failure: what could not be written is lost with it."""
        try:
            self.file.close()
        except OSError:
            pass


def _connect_cluster(args, location: Optional[db.Location]):
    """The client, and the LocalCluster when one was started here. Fails
    with one line when the scheduler cannot be reached, or its workers
    cannot import this package or open the database. Workers started here
    have the database's password in their environment, from the start."""
    from distributed import Client, LocalCluster

    # Dask's own warnings about connections are the one line below here.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler, timeout=args.timeout)
        else:
            password = location.password if location is not None else None
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1 if args.workers else None,
                                   dashboard_address=None, env={"PGPASSWORD": password} if password else None)
            client = Client(cluster)
    except (OSError, TimeoutError) as error:
        raise CensusError(f"cannot reach the scheduler {args.scheduler}: "
                          f"{str(error).splitlines()[0] if str(error) else type(error).__name__}",
                          EXIT_UNAVAILABLE) from None
    try:
        try:
            client.wait_for_workers(1, timeout=args.timeout)
        except (OSError, TimeoutError):
            raise CensusError(f"the scheduler {args.scheduler} has no workers", EXIT_UNAVAILABLE) from None
        needed = ["fwdesc"]
        if args.database and args.database.startswith(("postgresql:", "postgres:")):
            needed.append("psycopg2")
        for module in needed:
            found = client.run(importlib.util.find_spec, module)
            missing = sorted(worker for worker, origin in found.items() if origin is None)
            if missing:
                fix = ("start the workers with the interpreter of the venv that has fwdesc "
                       "(VENV/bin/python -m distributed.cli.dask_worker ADDRESS)") if module == "fwdesc" \
                    else "install python3-psycopg2 where the workers run"
                raise CensusError(f"{len(missing)} worker(s) cannot import {module} ({missing[0]}): {fix}",
                                  EXIT_UNAVAILABLE)
        if location is not None:
            _check_workers_open(client, location)
    except BaseException:
        client.close()
        if cluster is not None:
            cluster.close()
        raise
    return client, cluster


def _check_workers_open(client, location: db.Location) -> None:
    """Every worker opens the database as its tasks will, without the
    password: they have their own."""
    from .census_walk import open_failure
    failures = {worker: failure for worker, failure in client.run(open_failure, location.without_password()).items()
                if failure is not None}
    if not failures:
        return
    worker, failure = sorted(failures.items())[0]
    if location.kind == "sqlite":
        fix = "a SQLite database is for workers that see this machine's files"
    else:
        fix = ("the workers take the password from PGPASSWORD, PGPASSFILE or a service file where they run, "
               "never from this URL")
    raise CensusError(f"{len(failures)} worker(s) cannot open {location.describe()} ({worker}: {failure}): {fix}",
                      EXIT_UNAVAILABLE)


def _tool_version() -> str:
    import fwdesc
    version = getattr(fwdesc, "__version__", None)
    if version is None:
        try:
            from importlib.metadata import version as package_version
            version = package_version("fwdesc")
        except Exception:  # not installed as a distribution: a build tree
            version = "unknown"
    return version


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        return _main(argv)
    except CensusError as error:
        sys.stderr.write(f"fwdesc.census: {error}\n")
        return error.status


def _main(argv: Optional[Sequence[str]]) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.diff is not None:
        if len(args.diff) not in (0, 2) or not all(r.isdigit() for r in args.diff):
            parser.error("--diff takes no run or two run numbers")
        if not args.database:
            parser.error("--diff needs --database")
        if args.paths:
            parser.error("--diff takes no paths")
        return _diff_command(args)
    if not args.paths:
        parser.error("give the files and directories to describe")
    if args.out and not args.out.endswith((".csv", ".jsonl")):
        parser.error("--out must name a .csv or a .jsonl file")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler:
        parser.error("--workers is for the LocalCluster; a --scheduler has its own workers")
    if args.full and not args.database:
        parser.error("--full needs --database")
    if args.json:
        parser.error("--json is for --diff")
    if not math.isfinite(args.timeout) or args.timeout <= 0:
        parser.error("--timeout must be a finite number of seconds, more than 0")
    if args.task_files < 1:
        parser.error("--task-files must be at least 1")
    location = None
    if args.database:
        try:
            location = db.parse_location(args.database)
        except ValueError as error:
            parser.error(str(error))

    # Everything that can fail does before the work starts.
    database = None
    if location is not None:
        try:
            database = db.connect(location, create=True, timeout=args.timeout, wait=not args.no_wait)
        except db.DatabaseError as error:
            raise database_failure(error) from None
    out = None
    client = cluster = run = None
    census = None
    try:
        out = _OutFile(args.out) if args.out else None
        client, cluster = _connect_cluster(args, location)
        if database is not None:
            roots = [os.fsdecode(p) for p in absolute_paths(args.paths)]
            run = db.begin_run(database, roots, {"follow_symlinks": args.follow_symlinks, "full": args.full,
                                                 "sha256": args.sha256}, _tool_version(), _now())
        census = run_census(args.paths, client, database=database, run=run, out=out,
                            out_kind="csv" if args.out and args.out.endswith(".csv") else "jsonl",
                            full=args.full, follow_symlinks=args.follow_symlinks, sha256=args.sha256,
                            target_files=args.task_files)
        if out is not None:
            out.close()
            out = None
        if run is not None:
            census.run = run.id
            census.run_resumed = run.resumed
            census.run_counts = db.end_run(database, run, "finished", _now(), census.files, census.unreadable)
    except KeyboardInterrupt:
        if run is not None:
            db.interrupt_run(database, run, _now())
        sys.stderr.write("fwdesc.census: interrupted\n")
        return EXIT_INTERRUPTED
    except (CensusError, db.WriteError, db.DatabaseError) as error:
        # The run stays unfinished: the next with the same paths and
        # options resumes it.
        if run is not None:
            db.interrupt_run(database, run, _now())
        if isinstance(error, CensusError):
            raise
        raise database_failure(error) from None
    finally:
        if out is not None:
            out.abandon()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        if database is not None:
            database.close()
    print_summary(census)
    sys.stdout.flush()
    return exit_status(census)


def _diff_command(args) -> int:
    try:
        location = db.parse_location(args.database)
        database = db.connect(location, create=False)
    except ValueError as error:
        raise CensusError(str(error), EXIT_USAGE) from None
    except db.DatabaseError as error:
        raise database_failure(error) from None
    try:
        diff = diff_runs(database, args.diff)
    finally:
        database.close()
    print_diff(diff, args.json, sys.stdout)
    sys.stdout.flush()
    return 1 if diff.differs else 0


if __name__ == "__main__":
    import signal

    # A closed pipe ends the census quietly, as it ends the tool.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # Run as the importable module, so that the workers find census_task.
    from fwdesc.census import main as _main_function
    sys.exit(_main_function())
