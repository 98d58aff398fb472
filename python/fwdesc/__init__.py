"""What a firmware image file is: a binding of the fwdesc library.

    >>> import fwdesc
    >>> d = fwdesc.describe("image.bin")
    >>> d.kind, d.verdict, d.version_short

`describe` gives a `Description` with the same fields and values as the
`fwdesc --json` line for the file (`to_dict()` is that line's object,
`json_line()` the line, `csv_row()` its CSV row; with `sha256=True`
the file's SHA-256 too, as `fwdesc --json --sha256` gives it); `describe_many`
describes many files on threads of its own; `sections` gives the checks
behind a verdict; `summarize` counts many files as the report and the
census do; `walk` walks directories as `fwdesc -r` does. A file that
cannot be opened or judged is a result with its `error`, never an
exception; only a wrong argument raises.

`python3 -m fwdesc.census PATH...` describes a whole archive on Dask.
"""

from enum import IntFlag as _IntFlag

from ._fwdesc import (CSV_COLUMNS, Description, Summary, __version__, csv_header, csv_row,
                      describe, describe_many, json_line, sections, summarize, walk)

__all__ = ["CSV_COLUMNS", "Description", "Status", "Summary", "__version__", "csv_header",
           "csv_row", "describe", "describe_many", "json_line", "sections", "summarize", "walk"]


class Status(_IntFlag):
    """The library's status bits; a Description's `flags` holds those set."""

    BAD_FORMAT = 1  # a fixed-header image with a wrong magic word
    BAD_PRODUCT = 2  # the product is not supported
    CORRUPT = 8  # a section failed its check, or the word sum is not zero


def _flags(self: Description) -> Status:
    status = self.status
    return Status(0) if status < 0 else Status(status)


_flags.__doc__ = "The status bits as Status flags; empty when ok or failed."
Description.flags = property(_flags, doc=_flags.__doc__)  # type: ignore[attr-defined]
