"""Every front end tells the same facts about the same tree: the tool's
--json lines, describe_many, the census's .jsonl and .csv, and the report's
data (read back out of the page), row for row; the page saves the census's
CSV byte for byte; the report's and the census's summaries count the same.
The census's lines are the tool's own: they validate against the installed
schema and `fwdesc check` takes them as a manifest.

Every expectation is made here from the tool's JSON lines, not by the code
that renders them."""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import fwdesc
from conftest import PROJECT, build

distributed = pytest.importorskip("distributed")
jsonschema = pytest.importorskip("jsonschema")

from fwdesc import census  # noqa: E402

FAULTS = ("bad format", "wrong product", "corrupt")


@pytest.fixture(scope="module")
def tree(tool, tmp_path_factory):
    """One image of every kind and verdict, a file for every reason a file
    cannot be read that a walk run as any user meets, names that are not UTF-8 or hold a
    newline or U+2028, names and header texts that hold what a database's
    text formats must escape (a tab, CR, a backslash, \\. and \\N), header
    texts that begin as a spreadsheet's formula does (=, +, -, @), and
    entries the walk cannot describe at all."""
    top = tmp_path_factory.mktemp("agreement")
    root = top / "tree"
    root.mkdir()
    b = lambda name, *args: build(tool, root / name, *args)
    b("named-standard.bin", "named", "kevro-abc-de.346-21.TUV9/")
    b("named-no-version.bin", "named", "kevro-x.34-5.Y")
    b("sectioned-ok.bin", "sectioned", "-s", "RTOS:0x02010000:400", "-s", "File System:1:250")
    b("sectioned-corrupt.bin", "sectioned", "-s", "Boot:1:100", "-s", "SystemOS:1:200", "--corrupt-section", "2")
    b("sectioned-wrong-product.bin", "sectioned", "-s", "RTOS:1:80", "--wrong-product")
    b("sectioned-wrong-product-corrupt.bin", "sectioned", "-s", "RTOS:1:80", "--wrong-product",
      "--corrupt-section", "1")
    fixed = ("fixed", "--version", "3.0.1", "--vendor", "Vendor, Inc.", "--product", 'Router "8"',
             "--description", "Router firmware")
    b("fixed-vanl.bin", *fixed, "--body-size", "200")
    b("fixed-vipe.bin", *fixed, "--product-code", "VIPE", "--body-size", "101")
    b("fixed-wrong-magic.bin", *fixed, "--wrong-magic")
    b("fixed-wrong-product.bin", *fixed, "--wrong-product")
    b("fixed-unbalanced.bin", *fixed, "--unbalanced", "--body-size", "30")
    b("fixed-all-faults.bin", "fixed", "--wrong-magic", "--wrong-product", "--unbalanced")
    b("fixed-hostile-texts.bin", "fixed", "--vendor", "tab\tvendor", "--product", "cr\rproduct",
      "--description", "back\\slash \\. \\N end", "--version-long", "\\.")
    b("named-backslash.bin", "named", "kevro-back\\sl.346-21.T\\./")
    b("fixed-formula-texts.bin", "fixed", "--vendor", '=HYPERLINK("http://e.invalid/","open")', "--product", "+1+2",
      "--description", "@SUM(1,2)", "--version-long", "-3+4", "--product-code", "-AB+")
    (root / "too-short.bin").write_bytes(b"\x01\x02\x03")
    (root / "empty.bin").write_bytes(b"")
    (root / "short-for-a-fixed-header.bin").write_bytes((root / "fixed-vanl.bin").read_bytes()[:300])
    names = root / "names"
    names.mkdir()
    named = (root / "named-standard.bin").read_bytes()
    for name in (b"not-utf8-\xff\xfe.bin", b"new\nline.bin", "line\u2028separator.bin".encode(), b"tab\there.bin",
                 b"carriage\rreturn.bin", b"back\\slash.bin", b"\\.", b"\\N", b"end\\.\n"):
        with open(os.path.join(os.fsencode(names), name), "wb") as f:
            f.write(named)
    with open(os.path.join(os.fsencode(names), b"short\t\\N\r.bin"), "wb") as f:
        f.write(b"\x01\x02")  # too short: a row with a reason
    unreadable = root / "unreadable"
    unreadable.mkdir()
    os.mkfifo(unreadable / "a-fifo")
    (unreadable / "self-link").symlink_to(unreadable / "self-link")  # a link loop
    (unreadable / "back-up").symlink_to(root)  # a directory loop under -L
    return [root, top / "missing.bin"]


def tool_lines(tool, tree, *options):
    done = subprocess.run([str(tool), "-r", "-L", "--json", *options, *map(str, tree)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    assert done.returncode < 64
    return json_lines(done.stdout.decode("utf-8"))


def json_lines(text):
    # Lines end at LF only: U+2028 inside a path is no line end here.
    return [json.loads(line) for line in text.split("\n") if line]


def path_bytes(row):
    return bytes.fromhex(row["pathBytes"]) if "pathBytes" in row else row["path"].encode()


def without_checks(row):
    return {k: v for k, v in row.items() if k not in ("sections", "stop", "wordSum")}


@pytest.fixture(scope="module")
def rows(tool, tree):
    lines = tool_lines(tool, tree)
    verdicts = {v for row in lines for v in row["verdict"]}
    assert verdicts == {"ok", "cannot be read", *FAULTS}
    assert {row["kind"] for row in lines} == {"named", "sectioned", "fixed-header", "none"}
    assert {row.get("error") for row in lines} >= {
        "missing", "too short", "name has no version", "too short for a fixed header", "not a regular file", "symbolic link loop", "directory loop"}
    assert {"pathBytes" in row for row in lines} == {True, False}
    assert any("\n" in row["path"] for row in lines) and any("\u2028" in row["path"] for row in lines)
    return lines


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def census_files(tree, client, tmp_path_factory):
    """The census's .jsonl and .csv of the tree, and its result."""
    out = tmp_path_factory.mktemp("census-out")
    jsonl, csv_path = out / "rows.jsonl", out / "rows.csv"
    with open(jsonl, "w", encoding="utf-8", newline="") as f:
        result = census.run_census(tree, client, follow_symlinks=True, out=f, out_kind="jsonl", target_files=5)
    with open(csv_path, "w", encoding="utf-8", newline="") as f:
        census.run_census(tree, client, follow_symlinks=True, out=f, out_kind="csv")
    return jsonl, csv_path, result


@pytest.fixture(scope="module")
def census_result(census_files):
    return census_files[2]


def page_data(page):
    text = page.read_text(encoding="utf-8")
    found = re.search(r'<script type="application/json" id="report-data">(.*?)</script', text, re.S)
    data = json.loads(found.group(1))
    data["files"] = report_lines(data)
    return data


@pytest.fixture(scope="module")
def report_page(tool, tree, tmp_path_factory):
    page = tmp_path_factory.mktemp("report") / "page.html"
    done = subprocess.run([str(tool), "report", "-r", "-L", *map(str, tree), "-o", str(page)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    assert done.returncode < 64
    return page


@pytest.fixture(scope="module")
def report_data(report_page):
    return page_data(report_page)


def report_lines(data):
    """The describe lines of the report's compact data, as its script reads
    them: each row's folder and name, and its record's values."""
    fields = {name: i for i, name in enumerate(data["fields"])}
    lines = []
    for row in data["rows"]:
        record = data["records"][row[2]]
        line = {}
        for key in data["lineKeys"]:
            if key == "path":
                line["path"] = data["folders"][row[0]] + row[1]
            elif key == "pathBytes":
                if len(row) > 3:
                    line["pathBytes"] = row[3]
            elif fields[key] < len(record) and record[fields[key]] >= 0:
                line[key] = data["values"][fields[key]][record[fields[key]]]
        lines.append(line)
    return lines


def expected_counts(lines):
    """The summary, counted here from the tool's lines."""
    def count(labels):
        out = {}
        for label in labels:
            out[label] = out.get(label, 0) + 1
        return out

    described = [row for row in lines if row["status"] != -1]
    code = lambda row: "0x%08X" % row["productCode"] + (
        " (%s)" % row["productCodeText"] if "productCodeText" in row else "")
    return {
        "files": len(lines),
        "verdict": count(", ".join(row["verdict"]) for row in lines),
        "flag": count(v for row in lines for v in row["verdict"] if v in FAULTS),
        "kind": count(row["kind"] for row in lines),
        "productCode": count(code(row) for row in described),
        "version": count(row["versionShort"] for row in described),
    }


def as_counts(summary_dict):
    return {name: (value if name == "files" else {label: count for label, count in value})
            for name, value in summary_dict.items()}


def test_describe_many_gives_the_tools_rows(rows):
    # The walk's own failures (a directory loop) are not files to describe.
    files = [row for row in rows if row.get("error") != "directory loop"]
    described = fwdesc.describe_many([path_bytes(row) for row in files], jobs=3)
    assert [d.to_dict() for d in described] == files
    assert [json.loads(d.json_line()) for d in described] == files


def test_with_sha256_the_module_and_the_census_give_the_tools_lines(tool, tree, client, census_files, tmp_path):
    """With the digest, byte for byte: the tool's --sha256 lines, the
    module's json_line() and the census's .jsonl; the CSV has no digest
    column, as the tool's has none."""
    done = subprocess.run([str(tool), "-r", "-L", "--json", "--sha256", *map(str, tree)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    lines = [line for line in done.stdout.decode("utf-8").split("\n") if line]
    rows = json_lines(done.stdout.decode("utf-8"))
    assert sum("sha256" in row for row in rows) > 15
    files = [(line, row) for line, row in zip(lines, rows) if row.get("error") != "directory loop"]
    described = fwdesc.describe_many([path_bytes(row) for _, row in files], jobs=3, sha256=True)
    assert [d.json_line() for d in described] == [line for line, _ in files]
    with open(tmp_path / "rows.jsonl", "w", encoding="utf-8", newline="") as f:
        census.run_census(tree, client, follow_symlinks=True, sha256=True, out=f, out_kind="jsonl",
                          target_files=5)
    assert (tmp_path / "rows.jsonl").read_text(encoding="utf-8").split("\n")[:-1] == lines
    with open(tmp_path / "rows.csv", "w", encoding="utf-8", newline="") as f:
        census.run_census(tree, client, follow_symlinks=True, sha256=True, out=f, out_kind="csv")
    assert "sha256" not in fwdesc.CSV_COLUMNS
    assert (tmp_path / "rows.csv").read_bytes() == census_files[1].read_bytes()


def test_the_census_gives_the_tools_rows_as_json_lines_and_csv(rows, census_result, census_files):
    jsonl, csv_path, _ = census_files
    assert json_lines(jsonl.read_text(encoding="utf-8")) == rows
    with open(csv_path, encoding="utf-8", newline="") as f:
        table = list(csv.reader(f))
    columns = list(fwdesc.CSV_COLUMNS)
    assert table[0] == columns
    assert table[1:] == [[csv_cell(row, key) for key in columns] for row in rows]
    assert any(row["vendor"].startswith("=") for row in rows)


def csv_cell(row, key):
    """A CSV field as the census and the page write it: a text that begins
    as a formula does (=, +, -, @, a tab, CR) after a quote, a number as it
    is, the verdict as its label."""
    if key == "verdict":
        return ", ".join(row["verdict"])
    value = row.get(key, "")
    if isinstance(value, str):
        return "'" + value if value.startswith(("=", "+", "-", "@", "\t", "\r")) else value
    return str(value)


def csv_records(data):
    """The CSV's records as bytes, each with its CRLF: a record ends at a
    CRLF outside quotes."""
    records, start, quoted = [], 0, False
    for i, byte in enumerate(data):
        if byte == ord('"'):
            quoted = not quoted
        elif not quoted and data[i:i + 2] == b"\r\n":
            records.append(data[start:i + 2])
            start = i + 2
    assert start == len(data)
    return records


def saved_csv(page, downloads):
    """The CSV the page saves of all its files, in headless Chromium, as a
    user saves it."""
    pytest.importorskip("selenium")
    sys.path.insert(0, str(PROJECT / "tests" / "report"))
    from headless_chromium import start_chromium
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    driver, profile = start_chromium("fwdesc-agreement-")
    try:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
        driver.get("file://" + str(page))
        WebDriverWait(driver, 20).until(lambda d: d.execute_script("return document.body.dataset.ready") == "true")
        driver.find_element(By.ID, "save-csv").click()
        target = downloads / "fwdesc-files.csv"
        WebDriverWait(driver, 20).until(lambda d: target.is_file() and not list(downloads.glob("*.crdownload")))
        return target.read_bytes()
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def test_the_page_saves_the_census_csv_byte_for_byte(report_page, census_files, tmp_path):
    """The page's Save CSV of every file is the census's .csv, its rows in
    the page's default order: those not ok first, each part in the walk's."""
    census_records = csv_records(census_files[1].read_bytes())
    status = lambda record: next(csv.reader(io.StringIO(record.decode("utf-8"), newline="")))[2]
    body = census_records[1:]
    expected = [census_records[0]] + [r for r in body if status(r) != "0"] + [r for r in body if status(r) == "0"]
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    assert csv_records(saved_csv(report_page, downloads)) == expected
    assert any(b",\"'=HYPERLINK(\"\"http://e.invalid/\"\",\"\"open\"\")\",'+1+2,\"'@SUM(1,2)\"," in record
               for record in expected)


def test_the_report_holds_the_tools_rows(tool, tree, rows, report_data):
    assert report_data["files"] == tool_lines(tool, tree, "--sections")
    assert [without_checks(row) for row in report_data["files"]] == rows


def test_a_report_from_the_census_lines_is_the_report_of_the_tree(tool, tree, rows, census_files, tmp_path):
    jsonl, _, _ = census_files
    page = tmp_path / "from-census.html"
    recorded = subprocess.run([str(tool), "report", "--from", str(jsonl), "-o", str(page)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    described = subprocess.run([str(tool), "-r", "-L", "--json", *map(str, tree)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    assert recorded.returncode == described.returncode, recorded.stderr
    data = page_data(page)
    assert data["files"] == rows
    assert fwdesc.Summary.from_dict(data["summary"]) == fwdesc.summarize(rows)


def test_the_report_and_the_census_count_the_same(rows, census_result, report_data):
    want = expected_counts(rows)
    assert as_counts(report_data["summary"]) == want
    assert as_counts(census_result.summary().to_dict()) == want
    assert census_result.summary() == fwdesc.summarize(rows) == fwdesc.Summary.from_dict(report_data["summary"])


def installed_schema(tool):
    """The schema installed beside the tool (PREFIX/share/fwdesc), else the
    one the build installs."""
    beside = tool.resolve().parent.parent / "share" / "fwdesc" / "describe-line.schema.json"
    return beside if beside.is_file() else PROJECT / "tool" / "describe-line.schema.json"


def test_the_census_lines_validate_and_check_as_a_manifest(tool, tree, rows, census_files, tmp_path):
    jsonl, _, _ = census_files
    with open(installed_schema(tool), encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    for line in json_lines(jsonl.read_text(encoding="utf-8")):
        errors = [e.message for e in validator.iter_errors(line)]
        assert not errors, line

    def check(manifest):
        done = subprocess.run([str(tool), "check", str(manifest)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False)
        return done.returncode, done.stdout

    own = tmp_path / "tool.jsonl"
    own.write_text("".join(json.dumps(row, ensure_ascii=False) + "\n" for row in rows), encoding="utf-8")
    status, out = check(jsonl)
    assert (status, out) == check(own)
    # Checked again, a directory loop is a directory: every other file matches.
    failed = [line for line in out.split(b"\n") if line.endswith(b": FAILED")]
    assert failed == [b"%s: FAILED" % row["path"].encode() for row in rows if row.get("error") == "directory loop"]
    # A manifest written before lines carried the size still checks.
    old = tmp_path / "old.jsonl"
    old.write_text("".join(json.dumps({k: v for k, v in row.items() if k != "size"}) + "\n"
                           for row in rows if row.get("error") != "directory loop"), encoding="utf-8")
    assert check(old)[0] == 0


def text_lines(text):
    return [line for line in text.split("\n") if line]


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_the_database_keeps_the_tools_lines_byte_for_byte(kind, tool, tree, client, tmp_path, request):
    """Kept in a database and made again from it, each line is the tool's:
    a first run describes, a rerun writes every line from the rows kept,
    and a --full run finds every file as it was kept (nothing changed)."""
    from fwdesc import census_database as db
    url = str(tmp_path / "census.sqlite") if kind == "sqlite" else request.getfixturevalue("postgresql_database")
    done = subprocess.run([str(tool), "-r", "-L", "--json", *map(str, tree)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    expected = text_lines(done.stdout.decode("utf-8"))
    files = [path_bytes(row) for row in json_lines(done.stdout.decode("utf-8"))]
    # Entries that are no regular file have no row: every run describes
    # them again. A directory loop is the walk's, described by none.
    not_kept = sum(1 for row, path in zip(json_lines(done.stdout.decode("utf-8")), files)
                   if not os.path.isfile(path) and row.get("error") != "directory loop")
    database = db.connect(db.parse_location(url), create=True)
    roots = [os.fsdecode(p) for p in census.absolute_paths(tree)]
    try:
        for full in (False, False, True):
            run = db.begin_run(database, roots, {"full": full}, "test", census._now())
            out = tmp_path / "rows.jsonl"
            with open(out, "w", encoding="utf-8", newline="") as f:
                result = census.run_census(tree, client, database=database, run=run, out=f, out_kind="jsonl",
                                           follow_symlinks=True, full=full, target_files=5)
            counts = db.end_run(database, run, "finished", census._now(), result.files, result.unreadable)
            assert text_lines(out.read_text(encoding="utf-8")) == expected, counts
            if run.id == 2:
                assert counts["described"] == not_kept
        assert (counts["new"], counts["changed"], counts["removed"]) == (0, 0, 0)
        assert database.query("SELECT count(*) FROM image_history") == [(0,)]
        kept = sorted(bytes(p) for p, in database.query("SELECT path FROM image"))
        database.rollback()
    finally:
        database.close()
    assert kept == sorted(p for p in files if os.path.isfile(p))
