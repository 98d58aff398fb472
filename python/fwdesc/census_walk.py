"""The census's work on the Dask workers: walking a few directories,
describing what changed, and writing or returning the results.

A task gets units of the walk (a directory, or an argument as given),
walks each with the tool's own walk (the binding's census scan, which
also stats, compares and describes the files), and goes down into what
it finds until its share of work is done; the directories the walk then
held come back as holes, which the client hands to later tasks, each
walked where the first walk left it. What the task sends back is
in the walk's order: chunks of output lines and holes between them, so
that the client can write the rows in order while holding only what waits
for a hole to be filled.
"""

from __future__ import annotations

import concurrent.futures
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from . import Summary, csv_header, csv_row, json_line
from . import census_database as db
from ._fwdesc import _CensusScan

Chain = Tuple[str, ...]  # the walk's identities of the directories above (Walk.above)


@dataclass(frozen=True)
class Unit:
    """A piece of the walk: a directory below a root (its `chain` the
    directories above it), or an argument as given (`argument`)."""

    path: bytes
    chain: Chain = ()
    argument: bool = False


@dataclass(frozen=True)
class TaskOptions:
    run: int = 0
    database: Optional[db.Location] = None
    workers_write: bool = False  # PostgreSQL: the worker writes its batch
    full: bool = False  # describe every file, changed or not
    images_known: bool = False  # the database holds the images of earlier runs
    follow_symlinks: bool = False
    sha256: bool = False  # each file's SHA-256 in its row and its line
    lines: Optional[str] = None  # "jsonl" or "csv": send each row's line
    # The share of walking a task does before it hands directories on.
    seconds: float = 0.15
    files: int = 2000


@dataclass
class TaskResult:
    # For each unit given, in walk order: str (lines) and Unit (holes).
    items: List[list] = field(default_factory=list)
    files: int = 0
    directories: int = 0
    described: int = 0
    unreadable: int = 0
    unreadable_shown: List[Tuple[str, str]] = field(default_factory=list)
    summary: Optional[Summary] = None
    exit_bits: int = 0
    batch: Optional[db.Batch] = None  # for the client to write (SQLite)
    seconds: float = 0.0


# ---- Rows -------------------------------------------------------------------

_STATE_AT = {name: i for i, name in enumerate(db.STATE_COLUMNS[1:])}
# The JSON line's keys and the state's columns that hold their values.
_LINE_COLUMNS = (("status", "status"), ("kind", "kind"), ("size", "described_size"),
                 ("imageType", "image_type"), ("productCode", "product_code"),
                 ("productCodeText", "product_code_text"), ("imageChecksum", "image_checksum"),
                 ("versionShort", "version_short"), ("versionLong", "version_long"), ("vendor", "vendor"),
                 ("product", "product"), ("description", "description"), ("error", "error"))
_LINE_AT = tuple((key, _STATE_AT[column]) for key, column in _LINE_COLUMNS)


def line_from_state(path: bytes, state: Sequence, sha256: bool = False) -> Dict[str, object]:
    """The JSON line's object a row of the database was made from (its
    columns after the path), for the describing layer to render and count;
    with `sha256`, the line of a run that gives the digest (the row's)."""
    text = state[_STATE_AT["path_text"]]
    line: Dict[str, object] = {"path": text}
    if text.encode("utf-8", "surrogatepass") != path:
        line["pathBytes"] = path.hex()  # the text could not carry the bytes
    line["verdict"] = state[_STATE_AT["verdict"]].split(", ")
    for key, at in _LINE_AT:
        line[key] = state[at]
    if sha256:
        line["sha256"] = state[_STATE_AT["sha256"]]
    return line


# Where a known row's columns are (census_database.read_known): its status
# fields, the run that saw it removed, then the state or what is counted.
_KNOWN_STATE_AT = {name: 6 + i for i, name in enumerate(db.STATE_COLUMNS[1:])}
_KNOWN_COUNTED_AT = {name: 6 + i for i, name in enumerate(db.COUNTED_COLUMNS)}


class _Walk:
    """One task's walk, done by the binding's census scan: rows in order,
    holes where it stopped going down, and the batch for the database."""

    def __init__(self, options: TaskOptions):
        self.options = options
        self.prefetched: Dict[bytes, db.KnownDirectory] = {}
        self.scan = None
        self._writer: Optional[db.NewRowsWriter] = None
        self._reader: Optional[concurrent.futures.ThreadPoolExecutor] = None  # while walking
        self._failed = True  # until the walk's batch is written
        # PostgreSQL: what is known is read on a connection of its own, as
        # the task's new rows are sent on the other while it walks.
        self._writing: Optional[db.Database] = None
        self._database = _database(options.database, "read") if options.database else None
        try:
            if options.workers_write:
                self._writing = _database(options.database, "write")
            self._start(options)
        except BaseException:
            self.close()
            raise

    def _start(self, options: TaskOptions) -> None:
        # The whole state of a known row to write its line again, or to
        # compare it with the file described again (--full, or --sha256
        # for a row kept without the digest); else what is counted.
        self.with_states = options.lines is not None or options.full or options.sha256
        render = _renderer(options.lines)
        sha256 = options.sha256

        def render_known(path: bytes, known: tuple) -> str:
            return render(line_from_state(path, known[6:], sha256))

        self.scan = _CensusScan(
            follow_symlinks=options.follow_symlinks, full=options.full, sha256=options.sha256,
            lines=options.lines, files=options.files, seconds=options.seconds, jobs=_worker_threads(),
            known=self._known if self._database is not None else None,
            render_known=render_known if render is not None else None,
            columns=_KNOWN_STATE_AT if self.with_states else _KNOWN_COUNTED_AT,
            copy_run=options.run if options.workers_write else None)
        if self._writing is not None:
            self._writer = db.NewRowsWriter(self._writing, self.scan.copy_stream())

    def _known(self, directory: bytes) -> db.KnownDirectory:
        known = self.prefetched.pop(directory, None)
        if known is not None:
            return known
        if self._reader is not None:
            return self._reader.submit(self._read_known, [directory]).result()[directory]
        return self._read_known([directory])[directory]

    def _read_known(self, directories: Sequence[bytes]) -> Dict[bytes, db.KnownDirectory]:
        return db.read_known(self._database, directories, with_states=self.with_states)

    def walk(self, units: Sequence[Unit]) -> None:
        if self._database is not None and self._database.is_postgresql:
            self._walk_reading_ahead(units)
            return
        if self._database is not None:
            # What is known of the given directories, in one query.
            self.prefetched = self._read_known([u.path for u in units if not u.argument])
        for unit in units:
            self.scan.walk(unit.path, None if unit.argument else list(unit.chain))

    def _walk_reading_ahead(self, units: Sequence[Unit]) -> None:
        """PostgreSQL: what is known of each unit is read while the unit
        before it is walked, on a thread of its own, the one that reads the
        reading connection (which takes one command at a time)."""
        ahead: Dict[int, concurrent.futures.Future] = {}
        self._reader = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="fwdesc-known")
        try:
            def read_ahead(i: int) -> None:
                if i < len(units) and not units[i].argument:
                    ahead[i] = self._reader.submit(self._read_known, [units[i].path])

            read_ahead(0)
            for i, unit in enumerate(units):
                read_ahead(i + 1)
                if i == 0 and i in ahead and self.options.images_known and not self.options.full:
                    # The first unit's files are stat'ed while what is
                    # known of them is read; the others' while the unit
                    # before is walked.
                    self.scan.stat_ahead(unit.path, list(unit.chain))
                if i in ahead:
                    self.prefetched.update(ahead.pop(i).result())
                self.scan.walk(unit.path, None if unit.argument else list(unit.chain))
        finally:
            for future in ahead.values():
                future.cancel()
            self._reader.shutdown(wait=True)
            self._reader = None

    def close(self) -> None:
        # The scan holds this walk's callbacks and so the walk itself: a
        # cycle through the binding that Python's collector cannot see, let
        # go of here.
        scan, self.scan = self.scan, None
        if scan is not None:
            scan.close()
        if self._writer is not None:
            # Failed or interrupted before its batch was written: the rows
            # sent so far go with the transaction.
            self._writer.wait()
            self._writer = None
        # A connection is given back for another task only after a walk
        # that ended well; after a failure it may be mid-statement.
        database, self._database = self._database, None
        writing, self._writing = self._writing, None
        _give_back(database, "read", self._failed)
        _give_back(writing, "write", self._failed)

    def finish(self) -> TaskResult:
        found = self.scan.finish()
        batch = db.Batch(self.options.run)
        batch.new = found["new"]
        batch.new_copy = found["new_copy"]
        batch.directories = found["directories_listed"]
        batch.removed = found["removed"]
        batch.gone_directories = found["gone_directories"]
        batch.described = found["described"]
        for state, known in found["compared"]:
            kept = tuple(bytes(v) if isinstance(v, memoryview) else v for v in known[6:])
            if known[5] is not None or state[1:-1] != kept[:-1]:
                batch.changed.append(state)
            elif state[-1] is not None and state[-1] != kept[-1]:
                # Found as it was kept, now hashed: a row kept without the
                # digest gets it; one whose digest differs changed.
                if kept[-1] is None:
                    batch.hashed.append((state[0], state[2], state[-1]))
                else:
                    batch.changed.append(state)
            # else described again (--full; without --sha256 the kept
            # digest stays) and found as it was kept
        result = TaskResult(files=found["files"], directories=found["directories"], described=found["described"],
                            unreadable=found["unreadable"], unreadable_shown=found["unreadable_shown"],
                            summary=found["summary"], exit_bits=found["exit_bits"])
        result.items = [[Unit(item[0], item[1]) if isinstance(item, tuple) else item for item in unit]
                        for unit in found["items"]]
        if self._writer is not None:
            writer, self._writer = self._writer, None
            db.write_batch(self._writing, batch, streamed=writer)
        elif self.options.database is not None:
            result.batch = batch
        self._failed = False
        return result


def census_task(units: Sequence[Unit], options: TaskOptions) -> TaskResult:
    """One task: the walk of `units`, described, written or returned."""
    started = time.perf_counter()
    walk = _Walk(options)
    try:
        walk.walk(units)
        result = walk.finish()
    finally:
        walk.close()
    result.seconds = time.perf_counter() - started
    return result


def _worker_threads() -> Optional[int]:
    """The threads of the Dask worker this runs on (describe_many's jobs)."""
    try:
        from distributed import get_worker
        return get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        return None


# PostgreSQL connections of this worker process, idle until a task takes
# them: each task takes one to read and, where the worker writes, one to
# write, its own for as long as it runs, whatever the worker's threads; a
# connection that ended a task well is kept for the next. A SQLite file is
# opened for each task (to read): cheap, and never a file since replaced.
_idle: Dict[Tuple[db.Location, str], List[db.Database]] = {}
_idle_lock = threading.Lock()


def _database(location: db.Location, use: str) -> db.Database:
    if location.kind == "sqlite":
        return db.connect(location, read_only=True)
    with _idle_lock:
        waiting = _idle.get((location, use), [])
        database = waiting.pop() if waiting else None
    if database is not None and not database.connection.closed:
        return database
    database = db.connect(location)
    if use == "read":
        # Each read is one statement on rows only this task writes: no
        # transaction to begin and end around it.
        database.connection.autocommit = True
    return database


def _give_back(database: Optional[db.Database], use: str, failed: bool) -> None:
    """A task's connection, kept for the next task, or closed."""
    if database is None:
        return
    if database.location.kind == "postgresql" and not failed and not database.connection.closed:
        try:
            database.rollback()  # nothing is open after a batch written; this makes sure
        except Exception:
            failed = True
        if not failed:
            with _idle_lock:
                _idle.setdefault((database.location, use), []).append(database)
            return
    try:
        database.close()
    except Exception:
        pass


def close_idle(location: db.Location) -> int:
    """Closes this worker's idle connections to the database (run on each
    worker as a census ends: a long-lived cluster holds none between
    censuses); how many."""
    with _idle_lock:
        idle = [d for (where, _), waiting in _idle.items() if where == location for d in waiting]
        for key in [key for key in _idle if key[0] == location]:
            del _idle[key]
    for database in idle:
        try:
            database.close()
        except Exception:
            pass
    return len(idle)


def open_failure(location: db.Location) -> Optional[str]:
    """Why this worker cannot open the database as a task would, or None
    (run on each worker before the work starts; the connection is kept
    for the first task)."""
    try:
        database = _database(location, "read")
    except db.DatabaseError as error:
        return str(error)
    _give_back(database, "read", failed=False)
    return None


CSV_HEADER = csv_header()


def _renderer(kind: Optional[str]):
    """The line of a row kept in the database (its line's object), from
    the describing layer; the binding renders the files it describes."""
    if kind is None:
        return None
    return (lambda line: json_line(line) + "\n") if kind == "jsonl" else csv_row
