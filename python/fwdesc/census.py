"""A census of firmware image archives on Dask.

    python3 -m fwdesc.census PATH... [--scheduler ADDRESS] [--out FILE.csv|FILE.jsonl]
                                     [--partitions N] [--workers N] [-L]

Walks the trees as `fwdesc -r` does (entries sorted by name, symbolic links
inside directories skipped unless -L), describes every file on the Dask
workers (each worker runs describe_many on its partition of paths and sends
back compact, dictionary-encoded columns), prints a summary (the one the
report shows: counts by verdict, flag, kind, product code and version; the
files that could not be described) and writes one row per file, in the
walk's order: the tool's JSON lines (.jsonl) or CSV rows (.csv), each made
by the same renderer as the tool's. Without --scheduler it
starts a LocalCluster on this machine; with one, the cluster's workers must
see the same file system and have this package installed.
"""

from __future__ import annotations

import argparse
import array
import io
import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from . import CSV_COLUMNS, Description, Summary, csv_header, csv_row, describe_many, json_line

# A row's columns are the tool's JSON keys (those of CSV_COLUMNS), each
# value as Description.to_dict() gives it, None where the line leaves the
# key out.
COLUMNS = CSV_COLUMNS


# ---- The walk -----------------------------------------------------------------

def expand_paths(arguments: Iterable, follow_symlinks: bool = False) -> List[Tuple[bytes, Optional[str]]]:
    """Each argument in order, directories expanded as `fwdesc -r` does.

    Returns (path bytes, error) pairs; the error is set for a path that cannot
    be described at all (a directory loop, an unreadable directory)."""
    out: List[Tuple[bytes, Optional[str]]] = []
    chain: List[object] = []

    def identity(directory: bytes) -> object:
        try:
            status = os.stat(directory)
        except OSError:
            return directory
        return (status.st_dev, status.st_ino)

    def add_directory(directory: bytes) -> None:
        ident = identity(directory)
        if ident in chain:
            out.append((directory, "directory loop"))
            return
        try:
            with os.scandir(directory) as it:
                children = sorted(it, key=lambda entry: entry.name)
        except PermissionError:
            out.append((directory, "permission denied"))
            return
        except OSError as error:
            out.append((directory, error.strerror or str(error)))
            return
        chain.append(ident)
        for child in children:
            if not follow_symlinks and child.is_symlink():
                continue
            try:
                is_directory = child.is_dir()
            except OSError:
                is_directory = False
            if is_directory:
                add_directory(child.path)
            else:
                out.append((child.path, None))
        chain.pop()

    for argument in arguments:
        path = os.fsencode(argument)
        if os.path.isdir(path):
            add_directory(path)
        else:
            out.append((path, None))
    return out


# ---- On the workers -----------------------------------------------------------

def _worker_threads() -> Optional[int]:
    try:
        from distributed import get_worker
        return get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        return None


def describe_partition(paths: Sequence[bytes], jobs: Optional[int] = None) -> Dict[str, object]:
    """Describes one partition of paths and encodes the rows compactly: the
    integer columns as arrays, each text column as its distinct values and
    one small code per row (an archive repeats its vendors and versions)."""
    lines = [d.to_dict() for d in describe_many(paths, jobs=jobs if jobs is not None else _worker_threads())]
    encoded: Dict[str, object] = {"count": len(lines)}
    for name in COLUMNS:
        codes: Dict[object, int] = {}
        row_codes = array.array("I", [codes.setdefault(_hashable(line.get(name)), len(codes)) for line in lines])
        encoded[name] = (list(codes), row_codes.tobytes())
    return encoded


def _hashable(value: object) -> object:
    # The verdict is a list of names; a tuple while it is a dictionary key.
    return tuple(value) if isinstance(value, list) else value


def _decode_partition(encoded: Dict[str, object], columns: Dict[str, list]) -> None:
    for name in COLUMNS:
        values, codes = encoded[name]  # type: ignore[misc]
        values = [list(v) if isinstance(v, tuple) else v for v in values]
        columns[name].extend([values[c] for c in array.array("I", codes)])


# ---- The census ---------------------------------------------------------------

@dataclass
class Census:
    """One row per file, in the walk's order, as columns."""

    paths: List[bytes]
    columns: Dict[str, list]
    timings: Dict[str, float] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.paths)

    def rows(self) -> Iterable[Dict[str, object]]:
        """Each file's JSON object, as the tool's --json line has it (equal
        to its Description's to_dict())."""
        columns = [(name, self.columns[name]) for name in COLUMNS]
        for i in range(len(self.paths)):
            yield {name: column[i] for name, column in columns if column[i] is not None}

    def to_dataframe(self):
        """The rows as a pandas DataFrame with the CSV columns (the verdict
        as its label), the texts that repeat across an archive as
        categories."""
        import pandas

        text = io.StringIO(csv_header() + "".join(csv_row(row) for row in self.rows()))
        numbers = {"status": "int64", "imageType": "int64", "productCode": "int64",
                   "imageChecksum": "int64", "size": "Int64"}
        types = {name: numbers.get(name, "category") for name in COLUMNS}
        types["path"] = types["pathBytes"] = "string"
        return pandas.read_csv(text, dtype=types, keep_default_na=False, na_values={"size": [""]})

    def summary(self) -> Summary:
        """The counts the report shows too, from the same rows."""
        return Summary(self.rows())

    def unreadable(self) -> List[Tuple[str, str]]:
        return [(os.fsdecode(self.paths[i]), error)
                for i, error in enumerate(self.columns["error"]) if error is not None]


def _partition_count(files: int, threads: int, wanted: Optional[int]) -> int:
    if files == 0:
        return 0
    if wanted is not None:
        return max(1, min(wanted, files))
    # A few partitions per worker thread, for balance, and none so small
    # that Dask's cost per task shows, nor so large a lost worker costs much.
    return max(1, min(math.ceil(files / 500), max(4 * threads, math.ceil(files / 20000))))


def _split(items: Sequence, parts: int) -> List[Sequence]:
    if parts == 0:
        return []
    size, extra = divmod(len(items), parts)
    out, start = [], 0
    for i in range(parts):
        end = start + size + (1 if i < extra else 0)
        out.append(items[start:end])
        start = end
    return out


def run_census(arguments: Iterable, client, partitions: Optional[int] = None,
               follow_symlinks: bool = False, show_progress: bool = False,
               on_partition: Optional[Callable[[int], None]] = None) -> Census:
    """Walks `arguments` here and describes the files on `client`'s workers.

    `on_partition(done)` is called as partitions complete (and again when a
    lost one is recomputed). A worker lost on the way costs only the
    partitions it held: the scheduler runs them again elsewhere."""
    from distributed import as_completed, progress

    started = time.perf_counter()
    entries = expand_paths(arguments, follow_symlinks)
    walked = time.perf_counter()
    to_describe = [path for path, error in entries if error is None]
    threads = sum(client.nthreads().values()) or 1
    chunks = _split(to_describe, _partition_count(len(to_describe), threads, partitions))
    futures = client.map(describe_partition, chunks, pure=False) if chunks else []
    if show_progress and futures:
        progress(futures)
    if on_partition is not None:
        for done, _ in enumerate(as_completed(futures), start=1):
            on_partition(done)
    results = client.gather(futures) if futures else []
    described = time.perf_counter()

    described_columns: Dict[str, list] = {name: [] for name in COLUMNS}
    for encoded in results:
        _decode_partition(encoded, described_columns)
    del futures, results

    # Merge back the paths the walk already found unreadable.
    columns: Dict[str, list] = {name: [] for name in COLUMNS}
    if len(to_describe) == len(entries):
        columns = described_columns
    else:
        next_described = 0
        for path, error in entries:
            if error is None:
                for name in columns:
                    columns[name].append(described_columns[name][next_described])
                next_described += 1
            else:
                line = Description.unreadable(path, error).to_dict()
                for name in columns:
                    columns[name].append(line.get(name))
    census = Census([path for path, _ in entries], columns)
    census.timings = {"walk": walked - started, "describe": described - walked,
                      "collect": time.perf_counter() - described}
    return census


# ---- Output -------------------------------------------------------------------

def write_jsonl(census: Census, out) -> None:
    """The tool's JSON line for each file (`fwdesc -r --json`)."""
    for row in census.rows():
        out.write(json_line(row) + "\n")


def write_csv(census: Census, out) -> None:
    """A header, then each file's CSV row (the file opened with newline="")."""
    out.write(csv_header())
    for row in census.rows():
        out.write(csv_row(row))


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
    unreadable = census.unreadable()
    out.write(f"\ncould not be described: {len(unreadable)}\n")
    for path, error in unreadable[:unreadable_shown]:
        out.write(f"  {path}: {error}\n")
    if len(unreadable) > unreadable_shown:
        out.write(f"  ... and {len(unreadable) - unreadable_shown} more\n")


def exit_status(census: Census) -> int:
    """As the tool's: the OR of every file's status bits, plus 16 when some
    file could not be described."""
    status = 0
    for value in set(census.columns["status"]):
        status |= 16 if value == -1 else value
    return status


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m fwdesc.census",
                                     description="Describe every file of image trees on Dask.")
    parser.add_argument("paths", nargs="+", help="files and directories (walked recursively)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (default: a LocalCluster here)")
    parser.add_argument("--out", metavar="FILE", help="one row per file: FILE.csv or FILE.jsonl")
    parser.add_argument("--partitions", type=int, metavar="N",
                        help="partitions of the file list (default: by files and worker threads)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the LocalCluster (default: Dask's)")
    parser.add_argument("-L", "--follow-symlinks", action="store_true",
                        help="follow symbolic links met inside directories")
    args = parser.parse_args(argv)
    if args.out and not args.out.endswith((".csv", ".jsonl")):
        parser.error("--out must name a .csv or a .jsonl file")
    if args.partitions is not None and args.partitions < 1:
        parser.error("--partitions must be at least 1")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler:
        parser.error("--workers is for the LocalCluster; a --scheduler has its own workers")

    from distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1 if args.workers else None)
        client = Client(cluster)
    try:
        census = run_census(args.paths, client, partitions=args.partitions,
                            follow_symlinks=args.follow_symlinks, show_progress=sys.stdout.isatty())
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    if args.out:
        with open(args.out, "w", newline="", encoding="utf-8") as out:
            (write_csv if args.out.endswith(".csv") else write_jsonl)(census, out)
    print_summary(census)
    return exit_status(census)


if __name__ == "__main__":
    # Run as the importable module, so the workers find describe_partition.
    from fwdesc.census import main as _main
    sys.exit(_main())
