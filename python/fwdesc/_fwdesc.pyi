import os
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, TypedDict, Union

from . import Status

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A description under the tool's JSON keys: Description.to_dict(), or a
# census row (a None value is a key the line leaves out).
_Line = Mapping[str, Any]

__version__: str

class Description:
    """What one file is: the fields and values of the tool's JSON line."""

    @property
    def path(self) -> str: ...
    @property
    def status(self) -> int: ...
    @property
    def ok(self) -> bool: ...
    @property
    def failed(self) -> bool: ...
    @property
    def flags(self) -> Status: ...
    @property
    def verdict(self) -> Tuple[str, ...]: ...
    @property
    def kind(self) -> str: ...
    @property
    def size(self) -> Optional[int]: ...
    @property
    def image_type(self) -> int: ...
    @property
    def product_code(self) -> int: ...
    @property
    def product_code_text(self) -> Optional[str]: ...
    @property
    def image_checksum(self) -> int: ...
    @property
    def version_short(self) -> str: ...
    @property
    def version_long(self) -> str: ...
    @property
    def vendor(self) -> str: ...
    @property
    def product(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def error(self) -> Optional[str]: ...
    @property
    def sha256(self) -> Optional[str]:
        """With sha256=True: the file's SHA-256, lower-case hex; else None."""
    @property
    def sha256_error(self) -> Optional[str]:
        """With sha256=True, for an opened file not hashed: why; else None."""
    @property
    def record(self) -> bytes: ...
    def to_dict(self) -> Dict[str, Any]:
        """The tool's JSON object for the file (fwdesc --json, with --sha256 when asked)."""
    def json_line(self) -> str:
        """The tool's JSON line for the file, without the line end."""
    def csv_row(self) -> str:
        """The file's CSV row under CSV_COLUMNS, ending with CRLF."""
    @staticmethod
    def unreadable(path: _Path, error: str) -> "Description":
        """A path that cannot be described at all (a directory loop, ...)."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class Summary:
    """Counts over many files, as the report and the census show them."""

    def __init__(self, items: Optional[Iterable[Union[Description, _Line]]] = None) -> None: ...
    def add(self, item: Union[Description, _Line]) -> None: ...
    def update(self, items: Iterable[Union[Description, _Line]]) -> None: ...
    def merge(self, other: "Summary") -> None: ...
    @property
    def files(self) -> int: ...
    @property
    def unreadable(self) -> int: ...
    @property
    def verdict(self) -> Dict[str, int]:
        """Disjoint: 'ok', each combination of faults, 'cannot be read'."""
    @property
    def flag(self) -> Dict[str, int]:
        """Each fault on its own: a file with two counts under both."""
    @property
    def kind(self) -> Dict[str, int]: ...
    @property
    def product_code(self) -> Dict[str, int]:
        """'0x4C4E4156 (VANL)' labels; unreadable files not counted."""
    @property
    def version(self) -> Dict[str, int]:
        """Short versions; unreadable files not counted."""
    def to_dict(self) -> Dict[str, Any]:
        """{'files': N, 'verdict': [[label, count], ...], 'flag', 'kind', 'productCode', 'version'}."""
    @staticmethod
    def from_dict(data: Mapping[str, Any]) -> "Summary": ...
    def __eq__(self, other: object) -> bool: ...

class Section(TypedDict):
    offset: int
    type: int
    type_name: str
    length: int
    version: int
    stored_checksum: int
    computed_checksum: Optional[int]
    verdict: str

class Stop(TypedDict):
    offset: int
    reason: str

class Checks(TypedDict, total=False):
    sections: List[Section]
    stop: Stop
    word_sum: int
    word_sum_refused: str

def describe(path: _Path, *, sha256: bool = False) -> Description: ...
def describe_many(paths: Iterable[_Path], jobs: Optional[int] = None, *,
                  sha256: bool = False) -> List[Description]: ...
def sections(path: _Path) -> Checks: ...

class Walk(Iterator[Tuple]):
    def __iter__(self) -> "Walk": ...
    # (path, error); with directories=True (path, item, error), item
    # "file", "directory" or "held".
    def __next__(self) -> Tuple: ...
    # From now on, directories met inside another are yielded as "held"
    # and not entered.
    def hold(self) -> None: ...
    # The identities of the directories the walk is in: for a directory
    # just yielded as "held", `above` to walk it with later.
    def above(self) -> Tuple[str, ...]: ...

# Every file under `paths` as `fwdesc -r` walks them, in its order: (the
# path's bytes, None), or (the path's bytes, why the walk could not go on
# there) for a directory that could not be entered or an entry changed
# during the walk. With directories=True, each item also says what it is:
# a file, a directory entered (before what it holds) or one that could not
# be, or one held (Walk.hold). With `above`, each path is a held directory,
# entered as the walk enters what it finds.
def walk(paths: Iterable[_Path], follow_symlinks: bool = False, *, directories: bool = False,
         above: Optional[Sequence[str]] = None) -> Walk: ...
def summarize(items: Iterable[Union[Description, _Line]]) -> Summary: ...
def json_line(line: _Line) -> str: ...
def csv_row(line: _Line) -> str: ...
def csv_header() -> str: ...
# A name as every front end shows it: a backslash doubled, every byte not
# printable ASCII as \xHH.
def _escape_bytes(bytes: bytes) -> str: ...

CSV_COLUMNS: Tuple[str, ...]
def _library_call_seconds(path: _Path, repeats: int) -> float: ...

# How one file differs between two times (the census's --diff): each side
# None or a dict under the tool's JSON keys, with mtimeNs, ctimeNs, device
# and inode beside them.
class FileDifference:
    @property
    def path(self) -> bytes: ...
    @property
    def change(self) -> str:
        """'new', 'removed' or 'changed'."""
    @property
    def aspects(self) -> Tuple[str, ...]:
        """'verdict', 'kind', 'version', 'product', 'content', 'content (no digest)', 'metadata'."""
    @property
    def differs(self) -> bool:
        """New, removed, or changed in more than its metadata."""
    def text(self) -> str: ...
    def json_line(self) -> str: ...

def compare_files(before: Optional[_Line], after: Optional[_Line]) -> Optional[FileDifference]: ...
def difference_count_text(differences: Iterable[FileDifference]) -> str: ...

# The census's own (fwdesc.census_walk, fwdesc.census_database).
CENSUS_STATE_COLUMNS: Tuple[str, ...]

class _KnownImages:
    def __init__(self) -> None: ...
    def add(self, name: bytes, row: tuple) -> None: ...
    def __len__(self) -> int: ...

def _known_images_from_copy(text: bytes, types: str) -> _KnownImages: ...
def _copy_text(rows: Iterable[Sequence[object]]) -> bytes: ...

class _CopyStream:
    def read(self, size: Optional[int] = None) -> bytes: ...

class _CensusScan:
    def __init__(self, *, follow_symlinks: bool, full: bool, sha256: bool, lines: Optional[str], files: int,
                 seconds: float, jobs: Optional[int], known: Optional[Callable[[bytes], object]],
                 render_known: Optional[Callable[[bytes, tuple], str]], columns: Dict[str, int],
                 copy_run: Optional[int]) -> None: ...
    def walk(self, path: bytes, above: Optional[List[str]]) -> None: ...
    def stat_ahead(self, path: bytes, above: List[str]) -> None: ...
    def finish(self) -> Dict[str, object]: ...
    def close(self) -> None: ...
    def copy_stream(self) -> _CopyStream: ...
