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

import contextlib
import errno
import json
import os
import sqlite3
import threading
import time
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


class LayoutError(DatabaseError):
    """The database holds a census of another version or layout (exit
    status 65)."""


class DatabaseBusy(DatabaseError):
    """Another census is setting the database up, and this one was not to
    wait (exit status 75)."""


class WriteError(Exception):
    """A write the disk refused during the run: full, or an I/O error
    (exit status 74). The run stays unfinished, for the next to resume."""


@dataclass(frozen=True, repr=False)
class Location:
    """Where a database is: `kind` is "sqlite" (with `path`) or "postgresql"
    (with `url`, as libpq takes it, and as given: with its password, if
    it has one, for this process's own connections only; its repr has
    none)."""

    kind: str
    path: str = ""
    url: str = ""

    def __repr__(self) -> str:
        return f"Location({self.kind!r}, {self.describe()!r})"

    def scrub(self, text: str) -> str:
        """A message of the driver's with the URL's password taken out,
        in whatever form the message repeats it."""
        for secret in _password_texts(self.url) if self.kind == "postgresql" else ():
            text = text.replace(secret, "***")
        return text

    def describe(self) -> str:
        """The location as given, for messages: a URL without its password."""
        if self.kind == "sqlite":
            return self.path
        return _split_password(self.url)[0]

    @property
    def password(self) -> Optional[str]:
        """The password the URL holds (percent-decoded), or None."""
        return None if self.kind == "sqlite" else _split_password(self.url)[1]

    def without_password(self) -> "Location":
        """The location as workers are given it: they take the password from
        libpq's own sources where they run (PGPASSWORD, a password file, a
        service file), never from a task's arguments."""
        if self.kind == "sqlite":
            return self
        return Location(self.kind, url=_split_password(self.url)[0])


def _password_texts(url: str) -> List[str]:
    """Every form of the URL's password a message might repeat: as the URL
    writes it, decoded, and encoded again; longest first."""
    password = _split_password(url)[1]
    if not password:
        return []
    written = [part.split("@")[0].partition(":")[2] for part in url.split("://", 1)[1:]]
    written += [value for key, _, value in (p.partition("=") for p in url.partition("?")[2].split("&"))
                if urllib.parse.unquote(key) == "password"]
    forms = {password, urllib.parse.quote(password, safe=""), urllib.parse.quote(password), *written} - {""}
    return sorted(forms, key=len, reverse=True)


def _split_password(url: str) -> Tuple[str, Optional[str]]:
    """A libpq URL (postgresql://[user[:password]@][host][/db][?params])
    without its password, wherever it is (after the user, or a password=
    parameter), and that password. Everything else stays as given."""
    scheme, _, rest = url.partition("://")
    end = len(rest)
    for mark in "/?#":
        at = rest.find(mark)
        if at != -1:
            end = min(end, at)
    authority, tail = rest[:end], rest[end:]
    password = None
    if "@" in authority:
        user_info, host = authority.rsplit("@", 1)
        user, colon, secret = user_info.partition(":")
        if colon:
            password = urllib.parse.unquote(secret)
        authority = f"{user}@{host}"
    path, question, query = tail.partition("?")
    if question:
        kept = []
        for parameter in query.split("&"):
            key, _, value = parameter.partition("=")
            if urllib.parse.unquote(key) == "password":
                password = urllib.parse.unquote(value)
            else:
                kept.append(parameter)
        tail = path + ("?" + "&".join(kept) if kept else "")
    return f"{scheme}://{authority}{tail}", password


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
    """One connection, with the SQL that differs between the two kinds.
    `wait`: whether to wait for another census's set-up of the database
    (else DatabaseBusy at once)."""

    def __init__(self, location: Location, connection, mark: str, wait: bool = True):
        self.location = location
        self.connection = connection
        self.mark = mark  # the parameter placeholder: ? or %s
        self.wait = wait
        self._run_lock: Optional[int] = None  # SQLite: the open lock file of the run begun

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
        try:
            self.connection.close()
        finally:
            if self._run_lock is not None:
                os.close(self._run_lock)
                self._run_lock = None

    def blob(self, value):
        return bytes(value) if value is not None else None


def connect(location: Location, create: bool = False, read_only: bool = False,
            timeout: float = 10.0, wait: bool = True) -> Database:
    """Opens the database; with `create`, makes the file and the schema when
    missing (one census at a time: with `wait` False, DatabaseBusy when
    another is doing it). Raises MissingDatabase, LayoutError, DatabaseBusy
    or DatabaseError, never the driver's own exceptions."""
    if location.kind == "sqlite":
        return _connect_sqlite(location, create, read_only, wait)
    return _connect_postgresql(location, create, timeout, wait)


# How long a census waits for another's set-up of the database (SQLite's
# lock, PostgreSQL's advisory lock), in seconds.
SETUP_WAIT = 60


def _connect_sqlite(location: Location, create: bool, read_only: bool, wait: bool) -> Database:
    path = location.path
    if not create and not os.path.isfile(path):
        raise MissingDatabase(f"no database at {path}")
    if create:
        folder = os.path.dirname(path) or "."
        if not os.path.isdir(folder):
            raise DatabaseError(f"cannot create the database {path}: no folder {folder}")
    connection = None
    try:
        if read_only:
            uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
            connection = sqlite3.connect(uri, uri=True, timeout=SETUP_WAIT, check_same_thread=False)
        else:
            connection = sqlite3.connect(path, timeout=SETUP_WAIT if wait else 0)
            # Made (or already) a write-ahead log, which another census's
            # set-up may hold up.
            # Workers read while the client writes: a write-ahead log lets
            # them, and one sync per batch is enough for a rerun to resume.
            _retried_while_busy(lambda: connection.execute("PRAGMA journal_mode=WAL"), wait)
            connection.execute("PRAGMA synchronous=NORMAL")
            # Fewer, larger checkpoints, and the pages of the tree being
            # written kept at hand (32 MiB at most).
            connection.execute("PRAGMA wal_autocheckpoint=10000")
            connection.execute("PRAGMA cache_size=-32768")
    except sqlite3.Error as error:
        if connection is not None:
            connection.close()
        if _sqlite_busy(error):
            raise DatabaseBusy(_busy_message(location, wait)) from None
        raise DatabaseError(f"cannot open the database {path}: {error}") from None
    database = Database(location, connection, "?", wait)
    _check_schema(database, create, layout=not read_only)
    return database


# What the census asks of every PostgreSQL session, whatever the server's
# defaults: its texts are UTF-8, bytea comes back in hex (COPY TO sends
# what read_known decodes), no statement is cut short by a server's
# timeout, and transactions are read committed and may write.
_SESSION_SETTINGS = ("SET bytea_output = 'hex'", "SET statement_timeout = 0",
                     "SET idle_in_transaction_session_timeout = 0")
# The database encodings that keep every text the census writes as it was
# sent: UTF-8, or SQL_ASCII, which keeps bytes as they are.
_ENCODINGS = ("UTF8", "SQL_ASCII")


def _connect_postgresql(location: Location, create: bool, timeout: float, wait: bool) -> Database:
    try:
        import psycopg2
    except ImportError:
        raise DatabaseError("PostgreSQL needs psycopg2 (Debian: python3-psycopg2)") from None
    try:
        connection = psycopg2.connect(location.url, connect_timeout=max(1, int(timeout)))
    except psycopg2.Error as error:
        message = location.scrub(_first_line(error))
        if "does not exist" in message and "database" in message:
            raise MissingDatabase(f"cannot reach {location.describe()}: {message}") from None
        raise DatabaseError(f"cannot reach {location.describe()}: {message}") from None
    database = Database(location, connection, "%s", wait)
    try:
        connection.set_client_encoding("UTF8")
        connection.set_session(isolation_level="READ COMMITTED", readonly=False)
        cursor = connection.cursor()
        for setting in _SESSION_SETTINGS:
            cursor.execute(setting)
        cursor.execute("SHOW server_encoding")
        encoding = cursor.fetchone()[0]
        connection.commit()
    except psycopg2.Error as error:
        connection.close()
        raise DatabaseError(f"cannot use {location.describe()}: {location.scrub(_first_line(error))}") from None
    if encoding.upper() not in _ENCODINGS:
        connection.close()
        raise DatabaseError(f"cannot use {location.describe()}: its encoding is {encoding}, which cannot "
                            "keep every name; make the census's database with ENCODING 'UTF8'")
    try:
        _check_schema(database, create, layout=True)
    except BaseException:
        connection.close()
        raise
    return database


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


# ---- One census at a time sets a database up ---------------------------------

# PostgreSQL's advisory locks of the census: one for the set-up (the schema
# made or checked, a run begun), held by its transaction; and one for each
# run, held by the session of the client running it.
SETUP_LOCK = 0x6677_6473_0000_0000
RUN_LOCK = 0x6677_6472_0000_0000  # + the run's id


def _sqlite_busy(error: BaseException) -> bool:
    return isinstance(error, sqlite3.OperationalError) and (
        getattr(error, "sqlite_errorcode", 0) & 0xFF in (5, 6)  # SQLITE_BUSY, SQLITE_LOCKED
        or "locked" in str(error))


def _retried_while_busy(action, wait: bool):
    """SQLite answers some conflicts with another connection at once, not
    waiting for it as it waits for a lock held (a change of journal mode,
    a deadlock it avoids): those are tried again, with `wait` until
    SETUP_WAIT has passed."""
    deadline = time.monotonic() + (SETUP_WAIT if wait else 0)
    while True:
        try:
            return action()
        except sqlite3.OperationalError as error:
            if not _sqlite_busy(error) or time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


def _busy_message(location: Location, wait: bool) -> str:
    if wait:
        return (f"{location.describe()} is still being set up by another census after {SETUP_WAIT} s; "
                "try again when it has started")
    return f"{location.describe()} is being set up by another census (--no-wait); try again"


@contextlib.contextmanager
def _setup(database: Database):
    """A transaction that no other census's set-up runs beside: SQLite's
    write lock taken at its start, or PostgreSQL's advisory lock. Another
    census's is waited for (up to SETUP_WAIT), or with `wait` False not at
    all: DatabaseBusy. The driver's failures are this module's errors."""
    try:
        taken = _take_setup_lock(database)
    except _driver_errors(database) as error:
        _rollback_quietly(database)
        raise _write_error(database, error) from None
    if not taken:
        _rollback_quietly(database)
        raise DatabaseBusy(_busy_message(database.location, database.wait))
    with _writing(database):
        yield


def _take_setup_lock(database: Database) -> bool:
    """Begins the set-up's transaction; False when another census holds
    the set-up longer than this one waits."""
    if database.is_postgresql:
        import psycopg2
        cursor = database.connection.cursor()
        try:
            if not database.wait:
                cursor.execute("SELECT pg_try_advisory_xact_lock(%s)", (SETUP_LOCK,))
                return bool(cursor.fetchone()[0])
            cursor.execute(f"SET LOCAL lock_timeout = '{SETUP_WAIT}s'")
            cursor.execute("SELECT pg_advisory_xact_lock(%s)", (SETUP_LOCK,))
            return True
        except psycopg2.errors.LockNotAvailable:
            return False
    connection = database.connection
    connection.execute(f"PRAGMA busy_timeout = {SETUP_WAIT * 1000 if database.wait else 0}")
    try:
        _retried_while_busy(lambda: connection.execute("BEGIN IMMEDIATE"), database.wait)
        return True
    except sqlite3.Error as error:
        if _sqlite_busy(error):
            return False
        raise
    finally:
        # The run's own writes wait for another census's as long as SQLite
        # lets them.
        connection.execute(f"PRAGMA busy_timeout = {SETUP_WAIT * 1000}")


def _rollback_quietly(database: Database) -> None:
    """Ends a failed transaction; a connection that cannot even do that
    (lost, or a disk full) has nothing more to lose."""
    try:
        database.rollback()
    except _driver_errors(database):
        pass


# ---- The schema and its layout ------------------------------------------------

def _check_schema(database: Database, create: bool, layout: bool) -> None:
    """Makes the schema (with `create`, when there is none), or checks that
    it is of SCHEMA_VERSION and, with `layout`, that every table has the
    columns and keys this census reads and writes."""
    driver_errors = _driver_errors(database)
    try:
        if create:
            with _setup(database):
                if _make_schema(database):
                    return
                _check_version(database, layout)
            return
        _check_version(database, layout)
        database.rollback()
    except driver_errors as error:
        _rollback_quietly(database)
        if _sqlite_busy(error):
            raise DatabaseBusy(_busy_message(database.location, database.wait)) from None
        full = _write_failure(database, error)
        raise full if full is not None else DatabaseError(
            f"cannot use {database.location.describe()}: {_first_line(error)}") from None


def _types(database: Database) -> Tuple[str, str, str]:
    """The types of bytes and integers, and the tables' suffix."""
    return ("BYTEA", "BIGINT", "") if database.is_postgresql else ("BLOB", "INTEGER", " WITHOUT ROWID")


def _make_schema(database: Database) -> bool:
    """The schema, when the database has none; False when it has one."""
    tables = _table_names(database)
    if "meta" in tables:
        return False
    if tables & set(layout("", "")):
        raise DatabaseError(f"{database.location.describe()} holds other tables of these names")
    for statement in schema(*_types(database)):
        database.execute(statement)
    database.execute("INSERT INTO meta (key, value) VALUES ('schema_version', ?)", (str(SCHEMA_VERSION),))
    return True


def _check_version(database: Database, layout: bool) -> None:
    if "meta" not in _table_names(database):
        raise MissingDatabase(f"{database.location.describe()} holds no census")
    version = database.query("SELECT value FROM meta WHERE key = 'schema_version'")
    found = version[0][0] if version else "none"
    if found != str(SCHEMA_VERSION):
        raise LayoutError(f"{database.location.describe()} has census schema {found}; this census "
                          f"reads and writes {SCHEMA_VERSION}: give --database a new database")
    if layout:
        difference = _layout_difference(database)
        if difference:
            raise LayoutError(f"{database.location.describe()} holds a census of another layout "
                              f"({difference}); this census cannot use it: give --database a new "
                              "database (its first run describes every file)")


def layout(blob: str, integer: str) -> Dict[str, Tuple[List[Tuple[str, str]], Tuple[str, ...]]]:
    """Each table of schema(): its columns (name, type) and its key."""
    state = [(name, _column_type(name, blob, integer)) for name in STATE_COLUMNS[1:]]
    runs = [(name, integer) for name in ("files", "described", "new", "changed", "removed", "unreadable")]
    return {
        "meta": ([("key", "TEXT"), ("value", "TEXT")], ("key",)),
        "run": ([("id", integer), ("started", "TEXT"), ("ended", "TEXT"), ("state", "TEXT"),
                 ("roots", "TEXT"), ("options", "TEXT"), ("tool_version", "TEXT")] + runs, ("id",)),
        "image": ([("path", blob)] + state + [(name, integer) for name in
                                               ("first_seen_run", "last_changed_run", "last_seen_run",
                                                "removed_run")], ("parent", "path")),
        "image_history": ([("path", blob)] + state + [(name, integer) for name in
                                                       ("from_run", "until_run", "removed_run")],
                          ("path", "until_run")),
        "directory": ([("path", blob), ("parent", blob)] + [(name, integer) for name in
                                                           ("first_seen_run", "last_seen_run", "removed_run")],
                      ("path",)),
    }


def _layout_difference(database: Database) -> str:
    """The first way the database's tables differ from layout(), or ""."""
    blob, integer, _ = _types(database)
    for table, (columns, key) in layout(blob, integer).items():
        found, found_key = _table_layout(database, table)
        if not found:
            return f"no table {table}"
        for name, kind in columns:
            if name not in found:
                return f"table {table} has no column {name}"
            if found[name].upper() != kind.upper():
                return f"column {table}.{name} is {found[name]}, not {kind}"
        extra = sorted(set(found) - {name for name, _ in columns})
        if extra:
            return f"table {table} has a column {extra[0]} this census does not know"
        if tuple(found_key) != key:
            return f"table {table} is keyed by ({', '.join(found_key)}), not ({', '.join(key)})"
    return ""


def _table_layout(database: Database, table: str) -> Tuple[Dict[str, str], List[str]]:
    """A table's columns (name -> declared type) and its key's columns."""
    if database.is_postgresql:
        columns = database.query("SELECT column_name, data_type FROM information_schema.columns "
                                 "WHERE table_schema = current_schema() AND table_name = ?", (table,))
        key = database.query(
            "SELECT k.column_name FROM information_schema.table_constraints c "
            "JOIN information_schema.key_column_usage k ON k.constraint_name = c.constraint_name "
            "AND k.table_schema = c.table_schema AND k.table_name = c.table_name "
            "WHERE c.table_schema = current_schema() AND c.table_name = ? AND c.constraint_type = 'PRIMARY KEY' "
            "ORDER BY k.ordinal_position", (table,))
        return {name: kind for name, kind in columns}, [name for name, in key]
    rows = database.query("SELECT name, type, pk FROM pragma_table_info(?)", (table,))
    return {name: kind for name, kind, _ in rows}, [name for name, _, pk in sorted(rows, key=lambda r: r[2]) if pk]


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


# ---- Writes that fail for want of room or of a working disk -----------------

def _write_failure(database: Database, error: BaseException) -> Optional["WriteError"]:
    """A WriteError for a write the disk refused (full, or an I/O error),
    naming the database; None for any other failure."""
    if database.is_postgresql:
        # Classes 53 (insufficient resources: disk full) and 58 (system
        # error: I/O) of the server's error codes.
        code = getattr(error, "pgcode", None) or ""
        failed = code[:2] in ("53", "58")
    else:
        # SQLITE_IOERR, SQLITE_FULL, and the extended codes of each.
        failed = getattr(error, "sqlite_errorcode", 0) & 0xFF in (10, 13)
    if not failed:
        return None
    return WriteError(f"cannot write {database.location.describe()}: {_first_line(error)}")


def _write_error(database: Database, error: BaseException) -> Exception:
    """A failure of the driver's during writes, as this module's own: each
    picklable, to cross from a worker to the client."""
    full = _write_failure(database, error)
    if full is not None:
        return full
    if _sqlite_busy(error):
        return DatabaseBusy(f"cannot write {database.location.describe()}: another census held it "
                            f"for over {SETUP_WAIT} s")
    return DatabaseError(f"cannot write {database.location.describe()}: {_first_line(error)}")


@contextlib.contextmanager
def _writing(database: Database):
    """Writes that end in one commit: a write the disk refused is a
    WriteError, another census holding the database too long DatabaseBusy,
    any other failure of the database's a DatabaseError; every failure
    ends the transaction."""
    try:
        yield
        database.commit()
    except BaseException as error:
        _rollback_quietly(database)
        if isinstance(error, _driver_errors(database)):
            raise _write_error(database, error) from None
        raise


# ---- Runs -------------------------------------------------------------------

@dataclass
class Run:
    id: int
    resumed: bool
    described: int = 0  # by earlier, interrupted invocations of the same run


def begin_run(database: Database, roots: Sequence[str], options: Dict[str, object],
              tool_version: str, started: str) -> Run:
    """A new run, or the last one again when it did not finish, had the
    same roots and options (a client killed or interrupted) and no client
    runs it now: the files it already wrote are then unchanged and not
    described again. The run is this client's until the database is
    closed. A new run's id is taken in the statement that adds it, while
    no other census begins one."""
    roots_text = json.dumps(list(roots))
    options_text = json.dumps(options, sort_keys=True)
    with _setup(database):
        last = database.query("SELECT id, state, roots, options, described FROM run ORDER BY id DESC LIMIT 1")
        if last and last[0][1] != "finished" and last[0][2] == roots_text and last[0][3] == options_text \
                and _lock_run(database, last[0][0]):
            run_id, described = last[0][0], last[0][4] or 0
            database.execute("UPDATE run SET state = 'running', ended = NULL WHERE id = ?", (run_id,))
            return Run(run_id, True, described)
        (run_id,), = database.query(
            "INSERT INTO run (id, started, state, roots, options, tool_version) "
            "SELECT COALESCE(MAX(id), 0) + 1, ?, 'running', ?, ?, ? FROM run RETURNING id",
            (started, roots_text, options_text, tool_version))
        _lock_run(database, run_id)
    return Run(run_id, False)


def _lock_run(database: Database, run_id: int) -> bool:
    """Takes the lock that tells other censuses this client runs `run_id`
    (held until the database is closed, or the process ends); False when
    another client holds it. SQLite: a byte of a lock file beside the
    database, PATH-lock."""
    if database.is_postgresql:
        (taken,), = database.query("SELECT pg_try_advisory_lock(?)", (RUN_LOCK + run_id,))
        return bool(taken)
    import fcntl
    if database._run_lock is None:
        database._run_lock = os.open(database.location.path + "-lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                                     0o666)
    try:
        fcntl.lockf(database._run_lock, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, run_id)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EAGAIN):
            return False
        raise
    return True


def end_run(database: Database, run: Run, state: str, ended: str, files: int, unreadable: int) -> Dict[str, int]:
    """Marks the run finished or interrupted, with its counts; new, changed
    and removed are read back from what was written, and described is what
    every batch of the run added, so that a resumed run counts what its
    first part wrote too."""
    run_id = run.id
    with _writing(database):
        # One pass over the images for all three counts; on PostgreSQL by
        # a few of its processes, the workers' writes being done.
        if database.is_postgresql:
            database.execute("SET LOCAL max_parallel_workers_per_gather = 4")
        (new, changed, removed), = database.query(
            "SELECT count(*) FILTER (WHERE first_seen_run = ? AND last_changed_run = ? AND removed_run IS NULL), "
            "count(*) FILTER (WHERE last_changed_run = ? AND first_seen_run < ? AND removed_run IS NULL), "
            "count(*) FILTER (WHERE removed_run = ?) FROM image", (run_id, run_id, run_id, run_id, run_id))
        (described,), = database.query(
            "UPDATE run SET state = ?, ended = ?, files = ?, new = ?, changed = ?, removed = ?, unreadable = ? "
            "WHERE id = ? RETURNING described", (state, ended, files, new, changed, removed, unreadable, run_id))
    return {"files": files, "described": described, "new": new, "changed": changed, "removed": removed,
            "unreadable": unreadable}


def interrupt_run(database: Database, run: Run, ended: str) -> None:
    """Marks the run interrupted: the next with the same roots and options
    resumes it. Whatever was written stays; a run that cannot be marked
    (a disk full, a connection lost) stays running, and is resumed too."""
    try:
        with _writing(database):
            database.execute("UPDATE run SET state = 'interrupted', ended = ? WHERE id = ?", (ended, run.id))
    except (WriteError, *_driver_errors(database)):
        pass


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
    quoted by the driver, as the server it is connected to reads it."""
    import io
    types = "".join(_column_kind(name) for name in columns[1:])
    cursor = database.connection.cursor()
    for directory in directories:
        text = io.BytesIO()
        select = cursor.mogrify(f"SELECT substring(path from %s), {', '.join(columns[1:])} FROM image "
                                "WHERE parent = %s", (len(directory) + 1, _pg_bytes(directory)))
        cursor.copy_expert(f"COPY ({select.decode('utf-8')}) TO STDOUT", text)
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
    the image has not changed; `described` counts the files described
    (a run's count is what its batches added); `removed` are the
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
    described: int = 0  # files the task described: added to its run's count

    def __bool__(self) -> bool:
        return bool(self.new or self.new_copy or self.changed or self.hashed or self.removed or self.directories
                    or self.gone_directories or self.described)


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
    batch's new rows (new_copy) are those its COPY sent already. A write
    the disk refused is a WriteError, another census holding the database
    too long DatabaseBusy, any other failure of the database's a
    DatabaseError: each picklable, to cross from a worker to the client."""
    with _writing(database):
        if database.is_postgresql:
            _write_batch_postgresql(database, batch, streamed)
        else:
            _write_batch_sqlite(database, batch)


def _directories_sql(values: str) -> str:
    """The directories listed, each `values` one: (path, parent, run, run)."""
    return (f"INSERT INTO directory (path, parent, first_seen_run, last_seen_run) VALUES {values} "
            "ON CONFLICT (path) DO UPDATE SET last_seen_run = excluded.last_seen_run, removed_run = NULL")


# A digest is only added to a row without one: written twice, the same.
_HASHED_SQL = "UPDATE image SET sha256 = ? WHERE parent = ? AND path = ? AND sha256 IS NULL"


def _common_writes(database: Database, batch: Batch, blob) -> None:
    run = batch.run
    if batch.described:
        database.execute("UPDATE run SET described = described + ? WHERE id = ?", (batch.described, run))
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
