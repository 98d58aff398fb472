"""A census of firmware image archives on Dask.

    python3 -m fwdesc.census PATH... [--scheduler ADDRESS] [--out FILE.csv|FILE.jsonl]
                                     [--partitions N] [--workers N] [-L]

Walks the trees as `fwdesc -r` does (entries sorted by name, symbolic links
inside directories skipped unless -L), describes every file on the Dask
workers (each worker runs describe_many on its partition of paths and sends
back compact, dictionary-encoded columns), prints a summary (counts by kind,
verdict, product code and version; the files that could not be described)
and writes one row per file, in the walk's order. Without --scheduler it
starts a LocalCluster on this machine; with one, the cluster's workers must
see the same file system and have this package installed.
"""

from __future__ import annotations

import argparse
import array
import collections
import csv
import json
import math
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from . import describe_many

# The fields of one row, after its path, in the order the workers send them.
INT_COLUMNS = ("status", "image_type", "product_code", "image_checksum")
TEXT_COLUMNS = ("kind", "product_code_text", "version_short", "version_long",
                "vendor", "product", "description", "error")
# The columns of the rows written, in the order of the tool's JSON keys,
# and those keys.
JSON_KEYS = {
    "path": "path", "status": "status", "verdict": "verdict", "kind": "kind",
    "image_type": "imageType", "product_code": "productCode",
    "product_code_text": "productCodeText", "image_checksum": "imageChecksum",
    "version_short": "versionShort", "version_long": "versionLong", "vendor": "vendor",
    "product": "product", "description": "description", "error": "error",
}
COLUMNS = tuple(JSON_KEYS)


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
    descriptions = describe_many(paths, jobs=jobs if jobs is not None else _worker_threads())
    encoded: Dict[str, object] = {"count": len(descriptions)}
    for name in INT_COLUMNS:
        encoded[name] = array.array("q", [getattr(d, name) for d in descriptions]).tobytes()
    for name in TEXT_COLUMNS:
        codes: Dict[object, int] = {}
        row_codes = array.array("I", [codes.setdefault(getattr(d, name), len(codes)) for d in descriptions])
        encoded[name] = (list(codes), row_codes.tobytes())
    return encoded


def _decode_partition(encoded: Dict[str, object], columns: Dict[str, list]) -> None:
    for name in INT_COLUMNS:
        columns[name].extend(array.array("q", encoded[name]))  # type: ignore[arg-type]
    for name in TEXT_COLUMNS:
        values, codes = encoded[name]  # type: ignore[misc]
        columns[name].extend([values[c] for c in array.array("I", codes)])


# ---- The census ---------------------------------------------------------------

def verdict_names(status: int) -> List[str]:
    if status == -1:
        return ["cannot be read"]
    if status == 0:
        return ["ok"]
    names = []
    if status & 1:
        names.append("bad format")
    if status & 2:
        names.append("wrong product")
    if status & 8:
        names.append("corrupt")
    return names


@dataclass
class Census:
    """One row per file, in the walk's order, as columns."""

    paths: List[bytes]
    columns: Dict[str, list]
    timings: Dict[str, float] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.paths)

    def rows(self) -> Iterable[Dict[str, object]]:
        """Each file's fields under the Description's names, with its path
        (as os.fsdecode gives it) and verdict."""
        names = INT_COLUMNS + TEXT_COLUMNS
        for i, path in enumerate(self.paths):
            row: Dict[str, object] = {"path": os.fsdecode(path)}
            for name in names:
                row[name] = self.columns[name][i]
            row["verdict"] = verdict_names(row["status"])  # type: ignore[arg-type]
            yield row

    def to_dataframe(self):
        """The rows as a pandas DataFrame, one column per field (the texts
        that repeat across an archive as categories)."""
        import pandas

        frame = pandas.DataFrame({"path": [os.fsdecode(p) for p in self.paths]})
        for name in INT_COLUMNS:
            frame[name] = pandas.Series(self.columns[name], dtype="int64")
        frame["verdict"] = pandas.Categorical([", ".join(verdict_names(s)) for s in self.columns["status"]])
        for name in TEXT_COLUMNS:
            frame[name] = pandas.Categorical(self.columns[name])
        return frame[list(COLUMNS)]

    def summary(self) -> Dict[str, collections.Counter]:
        c = self.columns
        codes = (text if text is not None else f"0x{code:08X}"
                 for text, code in zip(c["product_code_text"], c["product_code"]))
        return {
            "kind": collections.Counter(c["kind"]),
            "verdict": collections.Counter(", ".join(verdict_names(s)) for s in c["status"]),
            "product code": collections.Counter(codes),
            "version": collections.Counter(c["version_short"]),
        }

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

    described_columns: Dict[str, list] = {name: [] for name in INT_COLUMNS + TEXT_COLUMNS}
    for encoded in results:
        _decode_partition(encoded, described_columns)
    del futures, results

    # Merge back the paths the walk already found unreadable.
    columns: Dict[str, list] = {name: [] for name in INT_COLUMNS + TEXT_COLUMNS}
    failed_row = {"status": -1, "image_type": 0, "product_code": 0, "image_checksum": 0,
                  "kind": "none", "product_code_text": None, "version_short": "",
                  "version_long": "", "vendor": "", "product": "", "description": ""}
    if len(to_describe) == len(entries):
        columns = described_columns
    else:
        next_described = 0
        for _, error in entries:
            if error is None:
                for name in columns:
                    columns[name].append(described_columns[name][next_described])
                next_described += 1
            else:
                for name, value in failed_row.items():
                    columns[name].append(value)
                columns["error"].append(error)
    census = Census([path for path, _ in entries], columns)
    census.timings = {"walk": walked - started, "describe": described - walked,
                      "collect": time.perf_counter() - described}
    return census


# ---- Output -------------------------------------------------------------------

def _json_path(path: bytes) -> Dict[str, str]:
    try:
        return {"path": path.decode("utf-8")}
    except UnicodeDecodeError:
        return {"path": path.decode("utf-8", "replace"), "pathBytes": path.hex()}


def write_jsonl(census: Census, out) -> None:
    """One JSON object per line under the tool's keys (`fwdesc -r --json`)."""
    for row, path in zip(census.rows(), census.paths):
        line: Dict[str, object] = _json_path(path)
        for name in COLUMNS[1:]:
            value = row[name]
            if name == "error" and value is None:
                continue
            line[JSON_KEYS[name]] = value
        out.write(json.dumps(line, separators=(",", ":")) + "\n")


def write_csv(census: Census, out) -> None:
    writer = csv.writer(out)
    writer.writerow(COLUMNS)
    for row in census.rows():
        writer.writerow(["; ".join(row[n]) if n == "verdict" else  # type: ignore[arg-type]
                         ("" if row[n] is None else row[n]) for n in COLUMNS])


def print_summary(census: Census, out=None, unreadable_shown: int = 20) -> None:
    out = out if out is not None else sys.stdout
    out.write(f"{len(census)} files\n")
    for title, counts in census.summary().items():
        out.write(f"\nby {title}:\n")
        for value, count in sorted(counts.items(), key=lambda item: (-item[1], str(item[0]))):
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
