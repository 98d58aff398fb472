"""Where the census keeps its results between runs: a SQLite file or a
PostgreSQL database, in one schema (see SCHEMA_VERSION and the README).

    image          the latest state of every image ever seen, keyed by path
    image_history  each state an image had before a later run replaced it
    directory      every directory walked, and the last run that listed it
    run            one row per run
    meta           schema_version

A state is a file's status (size, mtime, ctime, device, inode) and every
field of its JSON line, so that the line can be made again from the row
without reading the file. With SQLite the client
writes every batch; with PostgreSQL each worker writes its own, with COPY.
A batch is written in one transaction and may be written twice (a task run
again after its worker was lost): every write below is idempotent.
"""

from __future__ import annotations

import json
import os
import sqlite3
import threading
import urllib.parse
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from ._fwdesc import CENSUS_STATE_COLUMNS, _copy_text, _known_images_from_copy, _KnownImages

SCHEMA_VERSION = 1

# The columns of one image state, in the order of a state tuple (the
# binding's census scan makes the states).
STATE_COLUMNS = CENSUS_STATE_COLUMNS
STAT_COLUMNS = ("size", "mtime_ns", "ctime_ns", "device", "inode")
_BYTES = {"path", "parent"}
_TEXT = {"path_text", "verdict", "kind", "product_code_text", "version_short", "version_long",
         "vendor", "product", "description", "error", "sha256"}


def _column_type(name: str, blob: str, integer: str) -> str:
    if name in _BYTES:
        return blob
    return "TEXT" if name in _TEXT else integer


def schema(blob: str, integer: str, without_rowid: str) -> List[str]:
    """The tables of SCHEMA_VERSION in one database's types."""
    state = ", ".join(f"{name} {_column_type(name, blob, integer)}" for name in STATE_COLUMNS[1:])
    return [
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
        f"CREATE TABLE run (id {integer} PRIMARY KEY, started TEXT NOT NULL, ended TEXT, "
        "state TEXT NOT NULL, roots TEXT NOT NULL, options TEXT NOT NULL, tool_version TEXT NOT NULL, "
        f"files {integer}, described {integer} NOT NULL DEFAULT 0, new {integer}, changed {integer}, "
        f"removed {integer}, unreadable {integer})",
        # Keyed by directory, then path: a directory's images are read
        # together, and one tree holds them (no index beside the table).
        f"CREATE TABLE image (path {blob} NOT NULL, {state}, first_seen_run {integer} NOT NULL, "
        f"last_changed_run {integer} NOT NULL, last_seen_run {integer} NOT NULL, removed_run {integer}, "
        f"PRIMARY KEY (parent, path)){without_rowid}",
        f"CREATE TABLE image_history (path {blob} NOT NULL, {state}, from_run {integer} NOT NULL, "
        f"until_run {integer} NOT NULL, removed_run {integer}, PRIMARY KEY (path, until_run))",
        f"CREATE TABLE directory (path {blob} PRIMARY KEY, parent {blob}, "
        f"first_seen_run {integer} NOT NULL, last_seen_run {integer} NOT NULL, removed_run {integer})",
        "CREATE INDEX directory_parent ON directory (parent)",
        # Present images are seen by every run that lists their directory;
        # that is kept once a directory, not once an image.
        "CREATE VIEW image_seen AS SELECT i.*, CASE WHEN i.removed_run IS NULL "
        "THEN d.last_seen_run ELSE i.last_seen_run END AS seen_run "
        "FROM image i LEFT JOIN directory d ON d.path = i.parent",
    ]


class DatabaseError(Exception):
    """The database cannot be reached, opened or used (exit status 69)."""


class MissingDatabase(DatabaseError):
    """The database or a run asked for does not exist (exit status 66)."""


@dataclass(frozen=True)
class Location:
    """Where a database is: `kind` is "sqlite" (with `path`) or "postgresql"
    (with `url`, as libpq takes it)."""

    kind: str
    path: str = ""
    url: str = ""

    def describe(self) -> str:
        if self.kind == "sqlite":
            return self.path
        parts = urllib.parse.urlsplit(self.url)
        netloc = parts.netloc.rsplit("@", 1)[-1]  # no password in messages
        return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, parts.query, ""))


def parse_location(url: str) -> Location:
    """A plain path, sqlite:///relative, sqlite:////absolute, or
    postgresql://... (postgres:// too). The SQLite path is made absolute
    here, so that workers and later runs find the same file."""
    if url.startswith(("postgresql://", "postgres://")):
        return Location("postgresql", url=url)
    if url.startswith("sqlite:"):
        if not url.startswith("sqlite:///"):
            raise ValueError("a SQLite URL is sqlite:///relative/path or sqlite:////absolute/path")
        path = urllib.parse.unquote(url[len("sqlite:///"):])
        if not path:
            raise ValueError("the SQLite URL names no file")
    elif "://" in url:
        raise ValueError(f"not a database this census can use: {url}")
    else:
        path = url
    return Location("sqlite", path=os.path.abspath(path))


# ---- Connections ------------------------------------------------------------

class Database:
    """One connection, with the SQL that differs between the two kinds."""

    def __init__(self, location: Location, connection, mark: str):
        self.location = location
        self.connection = connection
        self.mark = mark  # the parameter placeholder: ? or %s

    @property
    def is_postgresql(self) -> bool:
        return self.location.kind == "postgresql"

    def sql(self, text: str) -> str:
        return text.replace("?", self.mark)

    def execute(self, text: str, parameters: Sequence = ()):
        cursor = self.connection.cursor()
        cursor.execute(self.sql(text), tuple(parameters))
        return cursor

    def query(self, text: str, parameters: Sequence = ()) -> list:
        return self.execute(text, parameters).fetchall()

    def executemany(self, text: str, rows: Iterable[Sequence]) -> None:
        self.connection.cursor().executemany(self.sql(text), rows)

    def commit(self) -> None:
        self.connection.commit()

    def rollback(self) -> None:
        self.connection.rollback()

    def close(self) -> None:
        self.connection.close()

    def blob(self, value):
        return bytes(value) if value is not None else None


def connect(location: Location, create: bool = False, read_only: bool = False,
            timeout: float = 10.0) -> Database:
    """Opens the database; with `create`, makes the file and the schema when
    missing. Raises MissingDatabase or DatabaseError, never the driver's
    own exceptions."""
    if location.kind == "sqlite":
        return _connect_sqlite(location, create, read_only)
    return _connect_postgresql(location, create, timeout)


def _connect_sqlite(location: Location, create: bool, read_only: bool) -> Database:
    path = location.path
    if not create and not os.path.isfile(path):
        raise MissingDatabase(f"no database at {path}")
    if create:
        folder = os.path.dirname(path) or "."
        if not os.path.isdir(folder):
            raise DatabaseError(f"cannot create the database {path}: no folder {folder}")
    try:
        if read_only:
            uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
            connection = sqlite3.connect(uri, uri=True, timeout=60, check_same_thread=False)
        else:
            connection = sqlite3.connect(path, timeout=60)
            # Workers read while the client writes: a write-ahead log lets
            # them, and one sync per batch is enough for a rerun to resume.
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=NORMAL")
            # Fewer, larger checkpoints, and the pages of the tree being
            # written kept at hand (32 MiB at most).
            connection.execute("PRAGMA wal_autocheckpoint=10000")
            connection.execute("PRAGMA cache_size=-32768")
    except sqlite3.Error as error:
        raise DatabaseError(f"cannot open the database {path}: {error}") from None
    database = Database(location, connection, "?")
    _check_schema(database, create)
    return database


def _connect_postgresql(location: Location, create: bool, timeout: float) -> Database:
    try:
        import psycopg2
    except ImportError:
        raise DatabaseError("PostgreSQL needs psycopg2 (Debian: python3-psycopg2)") from None
    try:
        connection = psycopg2.connect(location.url, connect_timeout=max(1, int(timeout)))
    except psycopg2.Error as error:
        message = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        if "does not exist" in message and "database" in message:
            raise MissingDatabase(f"cannot reach {location.describe()}: {message}") from None
        raise DatabaseError(f"cannot reach {location.describe()}: {message}") from None
    database = Database(location, connection, "%s")
    _check_schema(database, create)
    return database


def _check_schema(database: Database, create: bool) -> None:
    driver_errors = _driver_errors(database)
    try:
        tables = _table_names(database)
        if "meta" not in tables:
            if not create:
                raise MissingDatabase(f"{database.location.describe()} holds no census")
            if tables & {"image", "run", "directory", "image_history"}:
                raise DatabaseError(f"{database.location.describe()} holds other tables of these names")
            blob, integer, without_rowid = (("BYTEA", "BIGINT", "") if database.is_postgresql
                                            else ("BLOB", "INTEGER", " WITHOUT ROWID"))
            for statement in schema(blob, integer, without_rowid):
                database.execute(statement)
            database.execute("INSERT INTO meta (key, value) VALUES ('schema_version', ?)",
                             (str(SCHEMA_VERSION),))
            database.commit()
            return
        version = database.query("SELECT value FROM meta WHERE key = 'schema_version'")
        if not version or version[0][0] != str(SCHEMA_VERSION):
            found = version[0][0] if version else "none"
            raise DatabaseError(f"{database.location.describe()} has census schema {found}; "
                                f"this census writes {SCHEMA_VERSION}")
        database.rollback()
    except driver_errors as error:
        raise DatabaseError(f"cannot use {database.location.describe()}: {error}") from None


def _driver_errors(database: Database) -> Tuple[type, ...]:
    if database.is_postgresql:
        import psycopg2
        return (psycopg2.Error,)
    return (sqlite3.Error,)


def _table_names(database: Database) -> set:
    if database.is_postgresql:
        rows = database.query("SELECT tablename FROM pg_tables WHERE schemaname = current_schema()")
    else:
        rows = database.query("SELECT name FROM sqlite_master WHERE type = 'table'")
    return {row[0] for row in rows}


# ---- Runs -------------------------------------------------------------------

@dataclass
class Run:
    id: int
    resumed: bool
    described: int = 0  # by earlier, interrupted invocations of the same run


def begin_run(database: Database, roots: Sequence[str], options: Dict[str, object],
              tool_version: str, started: str) -> Run:
    """A new run, or the last one again when it did not finish and had the
    same roots and options (a client killed or interrupted): the files it
    already wrote are then unchanged and not described again."""
    roots_text = json.dumps(list(roots))
    options_text = json.dumps(options, sort_keys=True)
    last = database.query("SELECT id, state, roots, options, described FROM run ORDER BY id DESC LIMIT 1")
    if last and last[0][1] != "finished" and last[0][2] == roots_text and last[0][3] == options_text:
        run_id, described = last[0][0], last[0][4] or 0
        database.execute("UPDATE run SET state = 'running', ended = NULL WHERE id = ?", (run_id,))
        database.commit()
        return Run(run_id, True, described)
    run_id = (last[0][0] if last else 0) + 1
    database.execute("INSERT INTO run (id, started, state, roots, options, tool_version) "
                     "VALUES (?, ?, 'running', ?, ?, ?)",
                     (run_id, started, roots_text, options_text, tool_version))
    database.commit()
    return Run(run_id, False)


def end_run(database: Database, run: Run, state: str, ended: str, files: int,
            unreadable: int, described: int) -> Dict[str, int]:
    """Marks the run finished or interrupted, with its counts; new, changed
    and removed are read back from what was written, so that a resumed run
    counts what its first part wrote too."""
    run_id = run.id
    # One pass over the images for all three counts; on PostgreSQL by a
    # few of its processes, the workers' writes being done.
    if database.is_postgresql:
        database.execute("SET LOCAL max_parallel_workers_per_gather = 4")
    (new, changed, removed), = database.query(
        "SELECT count(*) FILTER (WHERE first_seen_run = ? AND last_changed_run = ? AND removed_run IS NULL), "
        "count(*) FILTER (WHERE last_changed_run = ? AND first_seen_run < ? AND removed_run IS NULL), "
        "count(*) FILTER (WHERE removed_run = ?) FROM image", (run_id, run_id, run_id, run_id, run_id))
    counts = {"files": files, "described": run.described + described, "new": new,
              "changed": changed, "removed": removed, "unreadable": unreadable}
    database.execute("UPDATE run SET state = ?, ended = ?, files = ?, described = ?, new = ?, "
                     "changed = ?, removed = ?, unreadable = ? WHERE id = ?",
                     (state, ended, files, counts["described"], new, changed, removed,
                      unreadable, run_id))
    database.commit()
    return counts


def interrupt_run(database: Database, run: Run, ended: str, described: int) -> None:
    database.execute("UPDATE run SET state = 'interrupted', ended = ?, described = ? WHERE id = ?",
                     (ended, run.described + described, run.id))
    database.commit()


# ---- What a worker reads before it walks a directory ------------------------

@dataclass
class KnownDirectory:
    """What the database holds of one directory's children: the images by
    name (their status fields, removed run, then with `with_states` the
    state to make the line again, else COUNTED_COLUMNS), the
    subdirectories by name, and
    the run that last listed it."""

    images: _KnownImages = field(default_factory=_KnownImages)
    directories: Dict[bytes, Optional[int]] = field(default_factory=dict)
    last_seen_run: Optional[int] = None


_KNOWN_COLUMNS = ("path", "size", "mtime_ns", "ctime_ns", "device", "inode", "removed_run")
# Without the whole state: what the summary counts, and what tells why a
# file could not be described (its path's text is made from its bytes).
# The SHA-256 last, as in a state: whether a run that hashes must read the
# file again.
COUNTED_COLUMNS = ("status", "kind", "product_code", "product_code_text", "version_short", "error", "sha256")


def read_known(database: Database, directories: Sequence[bytes], with_states: bool) -> Dict[bytes, KnownDirectory]:
    """What the database knows of each directory's children."""
    columns = _KNOWN_COLUMNS + (STATE_COLUMNS[1:] if with_states else COUNTED_COLUMNS)
    known = {d: KnownDirectory() for d in directories}
    if not directories:
        return known
    names = ", ".join(columns)
    for start in range(0, len(directories), 200):
        chunk = list(directories[start:start + 200])
        marks = ", ".join("?" * len(chunk))
        blobs = [database.blob(d) if not database.is_postgresql else _pg_bytes(d) for d in chunk]
        if database.is_postgresql:
            _read_images_postgresql(database, chunk, columns, known)
        else:
            for row in database.query(f"SELECT parent, {names} FROM image WHERE parent IN ({marks})", blobs):
                parent, path = bytes(row[0]), bytes(row[1])
                known[parent].images.add(os.path.basename(path), row[2:])
        for parent, path, removed, last_seen in database.query(
                "SELECT parent, path, removed_run, last_seen_run FROM directory "
                f"WHERE parent IN ({marks}) OR path IN ({marks})", blobs + blobs):
            path = bytes(path)
            if path in known:
                known[path].last_seen_run = last_seen
            if parent is not None and bytes(parent) in known:
                known[bytes(parent)].directories[os.path.basename(path)] = removed
    database.rollback()
    return known


def _column_kind(name: str) -> str:
    return "b" if name in _BYTES else "t" if name in _TEXT else "i"


def _read_images_postgresql(database: Database, directories: Sequence[bytes], columns: Sequence[str],
                            known: Dict[bytes, KnownDirectory]) -> None:
    """The images of `directories`, sent with COPY: a row costs the server
    and this process far less than a query's result row does, and stays
    text in the census scan until it is needed. Each image is sent by its
    name, the path's bytes after its directory's (every row's parent is
    its path's directory). COPY takes no parameters: each directory is
    written as bytea's hex literal."""
    import io
    types = "".join(_column_kind(name) for name in columns[1:])
    cursor = database.connection.cursor()
    for directory in directories:
        text = io.BytesIO()
        cursor.copy_expert(f"COPY (SELECT substring(path from {len(directory) + 1}), {', '.join(columns[1:])} "
                           f"FROM image WHERE parent = '\\x{directory.hex()}'::bytea) TO STDOUT", text)
        known[directory].images = _known_images_from_copy(text.getvalue(), types)


def _pg_bytes(value: bytes):
    import psycopg2
    return psycopg2.Binary(value)


# ---- Writing a batch --------------------------------------------------------

@dataclass
class Batch:
    """What one task found, to be written in one transaction.

    `new` and `changed` are state tuples (STATE_COLUMNS); `new_copy` is
    more new rows as COPY text under NEW_COPY_COLUMNS (a worker writing to
    PostgreSQL); `hashed` are
    (path, parent, sha256) of images found as they were kept, whose row
    had no SHA-256 (kept by a run without --sha256): the row gets it, and
    the image has not changed; `removed` are the
    paths of images gone from a listed directory, with the run that last
    saw them; `directories` are (path, parent) listed; `gone_directories`
    are directories no longer there, with all below them."""

    run: int
    new: List[tuple] = field(default_factory=list)
    new_copy: bytes = b""
    changed: List[tuple] = field(default_factory=list)
    hashed: List[Tuple[bytes, bytes, str]] = field(default_factory=list)
    removed: List[Tuple[bytes, Optional[int]]] = field(default_factory=list)
    directories: List[Tuple[bytes, Optional[bytes]]] = field(default_factory=list)
    gone_directories: List[Tuple[bytes, Optional[int]]] = field(default_factory=list)

    def __bool__(self) -> bool:
        return bool(self.new or self.new_copy or self.changed or self.hashed or self.removed or self.directories
                    or self.gone_directories)


_STATE_NAMES = ", ".join(STATE_COLUMNS)
_HISTORY_COPY = (f"INSERT INTO image_history ({_STATE_NAMES}, from_run, until_run, removed_run) "
                 f"SELECT {', '.join('i.' + c for c in STATE_COLUMNS)}, i.last_changed_run, ?, i.removed_run "
                 "FROM image i")


class NewRowsWriter:
    """A task's new rows sent to PostgreSQL while the task still walks:
    COPY into image reads `stream` (the census scan's) on a thread of its
    own, in the transaction write_batch then ends. Only this thread uses
    the connection until wait() returns."""

    def __init__(self, database: Database, stream):
        self.error: Optional[BaseException] = None
        cursor = database.connection.cursor()
        cursor.execute("SAVEPOINT new_rows")
        self._thread = threading.Thread(target=self._copy, args=(cursor, stream), name="fwdesc-copy", daemon=True)
        self._thread.start()

    def _copy(self, cursor, stream) -> None:
        try:
            cursor.copy_expert(f"COPY image ({', '.join(NEW_COPY_COLUMNS)}) FROM STDIN", stream)
        except BaseException as error:  # raised where the batch is written
            self.error = error

    def wait(self) -> Optional[BaseException]:
        """Once the stream has ended: the COPY's error, or None."""
        self._thread.join()
        return self.error


def write_batch(database: Database, batch: Batch, streamed: Optional[NewRowsWriter] = None) -> None:
    """Writes one batch, in its own transaction; with `streamed`, the
    batch's new rows (new_copy) are those its COPY sent already."""
    try:
        if database.is_postgresql:
            _write_batch_postgresql(database, batch, streamed)
        else:
            _write_batch_sqlite(database, batch)
        database.commit()
    except BaseException:
        database.rollback()
        raise


def _directories_sql(values: str) -> str:
    """The directories listed, each `values` one: (path, parent, run, run)."""
    return (f"INSERT INTO directory (path, parent, first_seen_run, last_seen_run) VALUES {values} "
            "ON CONFLICT (path) DO UPDATE SET last_seen_run = excluded.last_seen_run, removed_run = NULL")


# A digest is only added to a row without one: written twice, the same.
_HASHED_SQL = "UPDATE image SET sha256 = ? WHERE parent = ? AND path = ? AND sha256 IS NULL"


def _common_writes(database: Database, batch: Batch, blob) -> None:
    run = batch.run
    if batch.directories:
        rows = {p: (blob(p), blob(parent) if parent is not None else None, run, run)
                for p, parent in batch.directories}  # once each: one statement may not change a row twice
        if database.is_postgresql:
            import psycopg2.extras
            psycopg2.extras.execute_values(database.connection.cursor(), _directories_sql("%s"),
                                           list(rows.values()), page_size=1000)
        else:
            database.executemany(_directories_sql("(?, ?, ?, ?)"), rows.values())
    if batch.removed:
        database.executemany("UPDATE image SET removed_run = ?, last_seen_run = COALESCE(?, last_seen_run) "
                             "WHERE parent = ? AND path = ? AND removed_run IS NULL",
                             [(run, seen, blob(os.path.dirname(p)), blob(p)) for p, seen in batch.removed])
    for path, seen in batch.gone_directories:
        low, high = blob(path + b"/"), blob(path + b"0")  # every path below: "/" < "0"
        database.execute("UPDATE image SET removed_run = ?, last_seen_run = COALESCE(?, last_seen_run) "
                         "WHERE ((parent >= ? AND parent < ?) OR parent = ?) AND removed_run IS NULL",
                         (run, seen, low, high, blob(path)))
        database.execute("UPDATE directory SET removed_run = ? WHERE ((path >= ? AND path < ?) OR path = ?) "
                         "AND removed_run IS NULL", (run, low, high, blob(path)))


def _write_batch_sqlite(database: Database, batch: Batch) -> None:
    run = batch.run
    marks = ", ".join("?" * (len(STATE_COLUMNS) + 4))
    if batch.new:
        # A batch written again finds its new rows there: the same state.
        database.executemany(
            f"INSERT OR REPLACE INTO image ({_STATE_NAMES}, first_seen_run, last_changed_run, last_seen_run, "
            f"removed_run) VALUES ({marks})", [state + (run, run, run, None) for state in batch.new])
    if batch.changed:
        database.executemany(_HISTORY_COPY + " WHERE i.parent = ? AND i.path = ? AND i.last_changed_run < ? "
                             "ON CONFLICT DO NOTHING", [(run, s[2], s[0], run) for s in batch.changed])
        assignments = ", ".join(f"{c} = ?" for c in STATE_COLUMNS[1:])
        database.executemany(f"UPDATE image SET {assignments}, last_changed_run = ?, last_seen_run = ?, "
                             "removed_run = NULL WHERE parent = ? AND path = ?",
                             [s[1:] + (run, run, s[2], s[0]) for s in batch.changed])
    if batch.hashed:
        database.executemany(_HASHED_SQL, [(digest, parent, path) for path, parent, digest in batch.hashed])
    _common_writes(database, batch, lambda b: b)


# The columns of a new row as the census scan writes it for COPY.
NEW_COPY_COLUMNS = STATE_COLUMNS + ("first_seen_run", "last_changed_run", "last_seen_run")


def _write_batch_postgresql(database: Database, batch: Batch, streamed: Optional[NewRowsWriter]) -> None:
    import psycopg2
    run = batch.run
    cursor = database.connection.cursor()
    new_copy = _copy_text([state + (run, run, run) for state in batch.new])
    changed_copy = b""
    if streamed is not None:
        error = streamed.wait()
        if error is None:
            cursor.execute("RELEASE SAVEPOINT new_rows")
        elif isinstance(error, psycopg2.errors.UniqueViolation):
            cursor.execute("ROLLBACK TO SAVEPOINT new_rows")
            changed_copy = batch.new_copy  # each written as a changed row is
        else:
            raise error
    else:
        new_copy = batch.new_copy + new_copy
    if new_copy:
        # COPY cannot skip a row already there; a batch written twice is
        # rare (a task run again), so try the fast way first.
        cursor.execute("SAVEPOINT new_rows")
        try:
            _copy(cursor, "image", NEW_COPY_COLUMNS, new_copy)
            cursor.execute("RELEASE SAVEPOINT new_rows")
        except psycopg2.errors.UniqueViolation:
            cursor.execute("ROLLBACK TO SAVEPOINT new_rows")
            changed_copy = new_copy  # each written as a changed row is
    if batch.changed:
        _write_changed_postgresql(cursor, batch.changed, run)
    if changed_copy:
        cursor.execute("CREATE TEMPORARY TABLE IF NOT EXISTS incoming (LIKE image INCLUDING DEFAULTS) "
                       "ON COMMIT DELETE ROWS")
        cursor.execute("ALTER TABLE incoming ALTER COLUMN first_seen_run DROP NOT NULL, "
                       "ALTER COLUMN last_changed_run DROP NOT NULL, ALTER COLUMN last_seen_run DROP NOT NULL")
        _copy(cursor, "incoming", NEW_COPY_COLUMNS, changed_copy)
        cursor.execute(database.sql(_HISTORY_COPY + " JOIN incoming n ON n.parent = i.parent AND n.path = i.path "
                                    "WHERE i.last_changed_run < ? ON CONFLICT DO NOTHING"), (run, run))
        assignments = ", ".join(f"{c} = n.{c}" for c in STATE_COLUMNS[1:])
        cursor.execute(f"UPDATE image i SET {assignments}, last_changed_run = %s, last_seen_run = %s, "
                       "removed_run = NULL FROM incoming n WHERE n.parent = i.parent AND n.path = i.path", (run, run))
        columns = _STATE_NAMES
        cursor.execute(f"INSERT INTO image ({columns}, first_seen_run, last_changed_run, last_seen_run) "
                       f"SELECT {columns}, %s, %s, %s FROM incoming ON CONFLICT (parent, path) DO NOTHING",
                       (run, run, run))
    if batch.hashed:
        cursor.execute("CREATE TEMPORARY TABLE IF NOT EXISTS incoming_sha256 (path BYTEA NOT NULL, "
                       "parent BYTEA NOT NULL, sha256 TEXT NOT NULL) ON COMMIT DELETE ROWS")
        _copy(cursor, "incoming_sha256", ("path", "parent", "sha256"), _copy_text(batch.hashed))
        cursor.execute("UPDATE image i SET sha256 = n.sha256 FROM incoming_sha256 n "
                       "WHERE n.parent = i.parent AND n.path = i.path AND i.sha256 IS NULL")
    _common_writes(database, batch, psycopg2.Binary)


# The rows a run found changed, in one statement: each row's state before
# goes to the history (once: a batch written again finds it there), then the
# row takes the new state. Both parts see the table as it was.
_CHANGED_SQL = (
    "WITH n AS (SELECT * FROM jsonb_populate_recordset(NULL::image, %s::jsonb)), "
    f"kept AS ({_HISTORY_COPY.replace('?', '%s')} "
    "JOIN n ON n.parent = i.parent AND n.path = i.path WHERE i.last_changed_run < %s "
    "ON CONFLICT DO NOTHING) "
    f"UPDATE image i SET {', '.join(f'{c} = n.{c}' for c in STATE_COLUMNS[1:])}, last_changed_run = %s, "
    "last_seen_run = %s, removed_run = NULL FROM n WHERE n.parent = i.parent AND n.path = i.path")


def _json_value(value):
    return "\\x" + value.hex() if isinstance(value, (bytes, bytearray, memoryview)) else value


def _write_changed_postgresql(cursor, changed: Sequence[tuple], run: int) -> None:
    """The changed rows sent as JSON with the statement: for the few rows a
    rerun changes, cheaper than a temporary table (made, filled, and
    emptied at every commit)."""
    rows = [dict(zip(STATE_COLUMNS, map(_json_value, state))) for state in changed]
    cursor.execute(_CHANGED_SQL, (json.dumps(rows), run, run, run, run))


def _copy(cursor, table: str, columns: Sequence[str], text: bytes) -> None:
    """COPY of rows in COPY's own text format (_copy_text, or the census
    scan's): NULL as \\N, bytes as bytea's hex text."""
    import io
    cursor.copy_expert(f"COPY {table} ({', '.join(columns)}) FROM STDIN", io.BytesIO(text))



# ---- Reading runs back ------------------------------------------------------

def run_ids(database: Database) -> List[int]:
    return [row[0] for row in database.query("SELECT id FROM run ORDER BY id")]


def state_at(database: Database, run_a: int, run_b: int,
             columns: Sequence[str]) -> Dict[bytes, List[Optional[Dict[str, object]]]]:
    """For every image whose state some run after the earlier of `run_a` and
    `run_b`, up to the later, began, ended or removed: its state at the end
    of each of the two runs, path -> [state at a, state at b], each a dict
    of `columns` (of STATE_COLUMNS), or None when the image was not there."""
    unknown = [c for c in columns if c not in STATE_COLUMNS]
    if unknown:
        raise ValueError(f"not a column of an image's state: {unknown[0]}")
    names = ", ".join(columns)
    window = "(? < {0} AND {0} <= ?)"
    rows = database.query(
        "WITH candidate AS (SELECT path FROM image WHERE "
        f"{window.format('last_changed_run')} OR {window.format('removed_run')} "
        f"UNION SELECT path FROM image_history WHERE {window.format('from_run')} "
        f"OR {window.format('until_run')} OR {window.format('removed_run')}) "
        f"SELECT path, {names}, last_changed_run, NULL, removed_run FROM image "
        "WHERE path IN (SELECT path FROM candidate) "
        f"UNION ALL SELECT path, {names}, from_run, until_run, removed_run FROM image_history "
        "WHERE path IN (SELECT path FROM candidate)",
        (min(run_a, run_b), max(run_a, run_b)) * 5)
    states: Dict[bytes, List[Optional[Dict[str, object]]]] = {}
    for row in rows:
        path = bytes(row[0])
        since, until, removed = row[-3], row[-2], row[-1]
        slots = states.setdefault(path, [None, None])
        for index, run in enumerate((run_a, run_b)):
            if since <= run and (until is None or run < until) and (removed is None or run < removed):
                slots[index] = dict(zip(columns, row[1:1 + len(columns)]))
    database.rollback()
    return states
