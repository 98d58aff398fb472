"""The census's work on the Dask workers: walking a few directories,
describing what changed, and writing or returning the results.

A task gets units of the walk (a directory, or an argument as given),
walks each with the tool's own walk (fwdesc.walk), and goes down into what
it finds until its share of work is done; the directories the walk then
held come back as holes, which the client hands to later tasks, each
walked where the first walk left it. What the task sends back is
in the walk's order: chunks of output lines and holes between them, so
that the client can write the rows in order while holding only what waits
for a hole to be filled.
"""

from __future__ import annotations

import os
import stat
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from . import Description, Summary, csv_header, csv_row, describe_many, json_line
from . import walk as fwalk
from . import census_database as db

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


def _signed(value: int) -> int:
    # Inode and device numbers are unsigned 64-bit; the databases keep signed.
    return value - (1 << 64) if value >= (1 << 63) else value


def status_fields(st: os.stat_result) -> tuple:
    return (st.st_size, st.st_mtime_ns, st.st_ctime_ns, _signed(st.st_dev), _signed(st.st_ino))


def counted_line(counted: Sequence) -> Dict[str, object]:
    """What the summary counts of a row (census_database.COUNTED_COLUMNS),
    under the JSON line's keys; the path and the error for a file that
    could not be described."""
    status, kind, code, text, version, error, path_text, _ = counted
    line: Dict[str, object] = {"status": status, "kind": kind, "productCode": code, "productCodeText": text,
                               "versionShort": version}
    if status == -1:
        line["path"], line["error"] = path_text, error
    return line


def state_of(d: Description, parent: Optional[bytes], st: os.stat_result) -> tuple:
    """A state tuple (census_database.STATE_COLUMNS) for one described
    file: the facts as its JSON line gives them."""
    line = d.to_dict()
    return (d.__getstate__()[0], line["path"], parent) + status_fields(st) + (
        line["status"], ", ".join(line["verdict"]), line["kind"], line["imageType"], line["productCode"],
        line.get("productCodeText"), line["imageChecksum"], line["versionShort"], line["versionLong"],
        line["vendor"], line["product"], line["description"], line.get("error"), line.get("size"),
        line.get("sha256"))


# ---- The walk ---------------------------------------------------------------

class _Listed:
    """A directory the task entered: what the database knew of it, and the
    names the walk found in it (to see what was removed)."""

    __slots__ = ("known", "files", "directories")

    def __init__(self, known: Optional[db.KnownDirectory]):
        self.known = known
        self.files: set = set()
        self.directories: set = set()


class _Walk:
    """One task's walk: rows in order, holes where it stopped going down."""

    def __init__(self, options: TaskOptions):
        self.options = options
        self.items: list = []
        self.unit_starts: List[int] = []  # where each unit's items begin
        self.prefetched: Dict[bytes, db.KnownDirectory] = {}
        self.pending: List[tuple] = []  # (item index, path, parent, stat, known state) to describe
        # Per row: a Description, a line's object from the database, or an
        # index into pending.
        self.rows: List[object] = []
        self.batch = db.Batch(options.run)
        self.directories = 0
        self.deadline = time.perf_counter() + options.seconds
        self._database = _database(options.database) if options.database else None
        # The whole state of a known row to write its line again, or to
        # compare it with the file described again (--full, or --sha256
        # for a row kept without the digest); else what is counted.
        self.with_states = options.lines is not None or options.full or options.sha256

    # Rows are collected in order; the items hold, for each run of rows,
    # their indices (their lines once described), and the holes between.
    def add_row(self, row) -> None:
        if not self.items or not isinstance(self.items[-1], list):
            self.items.append([])
        self.items[-1].append(len(self.rows))
        self.rows.append(row)

    def add_hole(self, unit: Unit) -> None:
        self.items.append(unit)

    def add_failed(self, path: bytes, error: str) -> None:
        self.add_row(Description.unreadable(path, error))

    def add_file(self, path: bytes, parent: Optional[bytes], st: Optional[os.stat_result],
                 known: Optional[tuple]) -> None:
        # known: the status fields, the removed run, then the state (or
        # what is counted), the SHA-256 last in either.
        if known is not None and st is not None and not self.options.full and known[5] is None \
                and tuple(known[:5]) == status_fields(st) and (not self.options.sha256 or known[-1] is not None):
            # Unchanged since the last run (and hashed, when this run
            # hashes): the row as it was written.
            self.add_row(line_from_state(path, known[6:], self.options.sha256) if self.with_states
                         else counted_line(known[6:]))
            return
        self.pending.append((path, parent, st, known))
        self.add_row(len(self.pending) - 1)

    def walk(self, units: Sequence[Unit]) -> None:
        if self._database is not None:
            # What is known of the given directories, in one query.
            self.prefetched = self._read_known([u.path for u in units if not u.argument])
        for unit in units:
            self.unit_starts.append(len(self.items))
            self._walk_unit(unit)

    def _read_known(self, directories: Sequence[bytes]) -> Dict[bytes, db.KnownDirectory]:
        return db.read_known(self._database, directories, with_states=self.with_states)

    def _walk_unit(self, unit: Unit) -> None:
        """Walks a unit with the describing layer's walk, going down while
        the task's share lasts and leaving the directories it holds after
        that as holes."""
        follow = self.options.follow_symlinks
        tree = fwalk([unit.path], follow, directories=True, above=None if unit.argument else unit.chain)
        listed: Dict[bytes, _Listed] = {}
        held = False
        for path, item, error in tree:
            parent, name = os.path.split(path)
            in_parent = listed.get(parent)
            if in_parent is not None:
                (in_parent.files if item == "file" else in_parent.directories).add(name)
            if error is not None:
                self.add_failed(path, error)
            elif item == "held":
                self.add_hole(Unit(path, tuple(tree.above())))
            elif item == "directory":
                listed[path] = self._entered(path)
            elif in_parent is not None:
                self._walked_file(path, parent, follow, in_parent.known, name)
            else:
                self._named_file(path, parent)
            if not held and (len(self.rows) >= self.options.files or time.perf_counter() >= self.deadline):
                tree.hold()
                held = True
        for path, found in listed.items():
            if found.known is not None:
                self._note_removed(path, found)

    def _entered(self, path: bytes) -> _Listed:
        self.directories += 1
        known = None
        if self._database is not None:
            known = self.prefetched.pop(path, None) or self._read_known([path])[path]
        self.batch.directories.append((path, os.path.dirname(path)))
        return _Listed(known)

    def _walked_file(self, path: bytes, parent: bytes, follow: bool, known: Optional[db.KnownDirectory],
                     name: bytes) -> None:
        try:
            st = os.stat(path, follow_symlinks=follow)
        except OSError:
            st = None
        if st is not None and not stat.S_ISREG(st.st_mode):
            st = None  # a FIFO, a device: described (and refused), not kept
        self.add_file(path, parent, st, known.images.get(name) if known else None)

    def _named_file(self, path: bytes, parent: bytes) -> None:
        # A file named itself: kept when it is a regular file, as in a walk.
        try:
            st = os.stat(path)
        except OSError:
            st = None
        kept = st if st is not None and stat.S_ISREG(st.st_mode) else None
        known = None
        if self._database is not None and kept is not None:
            known = self._read_known([parent])[parent].images.get(os.path.basename(path))
        self.add_file(path, parent, kept, known)

    def _note_removed(self, path: bytes, found: _Listed) -> None:
        known = found.known
        for name, row in known.images.items():
            removed_run = row[5]
            if removed_run is None and name not in found.files:
                self.batch.removed.append((os.path.join(path, name), known.last_seen_run))
        for name, removed_run in known.directories.items():
            if removed_run is None and name not in found.directories:
                self.batch.gone_directories.append((os.path.join(path, name), known.last_seen_run))

    def close(self) -> None:
        if self._database is not None and self._database.location.kind == "sqlite":
            self._database.close()

    # ---- After the walk: describe what needs it, then lines and batch --------

    def finish(self) -> TaskResult:
        described = describe_many([p[0] for p in self.pending], jobs=_worker_threads(),
                                  sha256=self.options.sha256) if self.pending else []
        for (path, parent, st, known), d in zip(self.pending, described):
            if st is None:
                continue  # not a regular file: a row, but nothing to keep
            state = state_of(d, parent, st)
            if known is None:
                self.batch.new.append(state)
                continue
            kept = tuple(bytes(v) if isinstance(v, memoryview) else v for v in known[6:])
            if known[5] is not None or state[1:-1] != kept[:-1]:
                self.batch.changed.append(state)
            elif state[-1] is not None and state[-1] != kept[-1]:
                # Found as it was kept, now hashed: a row kept without the
                # digest gets it; one whose digest differs changed.
                if kept[-1] is None:
                    self.batch.hashed.append((path, parent, state[-1]))
                else:
                    self.batch.changed.append(state)
            # else described again (--full; without --sha256 the kept
            # digest stays) and found as it was kept
        result = TaskResult(files=len(self.rows), directories=self.directories, described=len(described))
        rows = [described[r] if isinstance(r, int) else r for r in self.rows]
        result.summary = Summary(rows)
        result.unreadable = result.summary.unreadable
        for row in rows:
            status = row.status if isinstance(row, Description) else row["status"]
            if status == -1:
                if len(result.unreadable_shown) < 20:
                    result.unreadable_shown.append((row.path, row.error) if isinstance(row, Description)
                                                   else (row["path"], row["error"]))
                result.exit_bits |= 16
            else:
                result.exit_bits |= status
        render = _renderer(self.options.lines)
        ends = self.unit_starts[1:] + [len(self.items)]
        for start, end in zip(self.unit_starts, ends):
            result.items.append([item if isinstance(item, Unit) else
                                 ("".join(render(rows[i]) for i in item) if render else "")
                                 for item in self.items[start:end]])
        if self.options.workers_write and self.batch:
            db.write_batch(self._database, self.batch)
        elif self.options.database is not None:
            result.batch = self.batch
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


# One PostgreSQL connection per worker process and database, opened on
# first use and dropped when it fails. A SQLite file is opened for each task:
# cheap, and never a file since replaced.
_connections: Dict[db.Location, db.Database] = {}


def _database(location: db.Location) -> db.Database:
    if location.kind == "sqlite":
        return db.connect(location, read_only=True)
    database = _connections.get(location)
    if database is None or database.connection.closed:
        database = db.connect(location)
        _connections[location] = database
    return database


CSV_HEADER = csv_header()


def _json_line(row) -> str:
    return (row.json_line() if isinstance(row, Description) else json_line(row)) + "\n"


def _csv_row(row) -> str:
    return row.csv_row() if isinstance(row, Description) else csv_row(row)


def _renderer(kind: Optional[str]):
    """Each row's line (a Description, or a line's object from the
    database), from the describing layer."""
    if kind is None:
        return None
    return _json_line if kind == "jsonl" else _csv_row
