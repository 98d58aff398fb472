"""The HTML report in a real browser: headless Chromium driven by Selenium.

Every expectation comes from the tool's own JSON for the same tree
(`fwdesc -r --json --sections`) and from the files themselves, read
independently of the page's script.

Environment: FWDESC_TOOL (the fwdesc binary), FWDESC_SAMPLES (the sample
images), REPORT_OUT (where pages and screenshots are written).
Run with /usr/bin/python3 -m pytest tests/report.
"""

import csv
import io
import json
import os
import shutil
import subprocess
import time

import pytest
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from headless_chromium import start_chromium

TOOL = os.environ.get("FWDESC_TOOL", "build/tool/fwdesc")
SAMPLES = os.environ.get("FWDESC_SAMPLES", "build/samples")
OUT = os.environ.get("REPORT_OUT", "build-test/report")

# The tags the page itself makes; anything else came from the data.
PAGE_TAGS = {
    "a", "body", "button", "canvas", "caption", "dd", "div", "dl", "dt", "figcaption", "figure",
    "h1", "h2", "h3", "header", "input", "label", "li", "main", "nav", "option", "p", "script",
    "section", "select", "span", "strong", "table", "tbody", "td", "th", "thead", "tr", "ul",
}
STRICT_CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'"
# The census's CSV columns: the describe line's keys but its checks.
CSV_COLUMNS = ["path", "pathBytes", "status", "verdict", "kind", "size", "imageType", "productCode",
               "productCodeText", "imageChecksum", "versionShort", "versionLong", "vendor", "product",
               "description", "error"]


# ---- the tool ----------------------------------------------------------------

def tool(*args, check_codes=None, cwd=None, stdin=None):
    run = subprocess.run([os.path.abspath(TOOL), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         cwd=cwd, input=stdin)
    if check_codes is not None:
        assert run.returncode in check_codes, run.stderr.decode(errors="replace")
    return run


def build_image(path, *args):
    tool("build", *args, "-o", os.fsdecode(path), check_codes={0})


def described(tree, cwd=None, sections=True):
    """The tool's JSON objects for the tree, in its order."""
    run = tool("-r", "--json", *(["--sections"] if sections else []), tree, cwd=cwd)
    return [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]


def with_sizes(files, cwd=None):
    """The tool's objects with each described file's size, as the page holds them."""
    for f in files:
        if f["kind"] != "none" and "size" not in f:
            path = bytes.fromhex(f["pathBytes"]) if "pathBytes" in f else f["path"]
            f["size"] = os.path.getsize(os.path.join(os.fsencode(cwd or "."), os.fsencode(path)))
    return files


def write_report(tree, name, cwd=None, extra=()):
    os.makedirs(OUT, exist_ok=True)
    page = os.path.abspath(os.path.join(OUT, name))
    run = tool("report", "-r", *extra, tree, "-o", page, cwd=cwd)
    assert run.returncode < 64, run.stderr.decode(errors="replace")
    return page


# ---- what the page should show, from the JSON ----------------------------------------

def readable(f):
    return f["status"] != -1


def group(f):
    return "cannot be read" if not readable(f) else "ok" if f["status"] == 0 else "not ok"


def product_label(f):
    if not readable(f):
        return ""
    return "0x%08X" % f["productCode"] + (" (%s)" % f["productCodeText"] if "productCodeText" in f else "")


def version_label(f):
    return f["versionShort"] if readable(f) else ""


def verdict_label(f):
    return ", ".join(f["verdict"])


def expected_row(f):
    return {
        "path": f["path"], "verdict": verdict_label(f), "kind": f["kind"], "product": product_label(f),
        "version": version_label(f), "size": "{:,}".format(f["size"]) if "size" in f else "",
        "vendor": f["vendor"], "productName": f["product"], "description": f["description"],
    }


def default_order(files):
    return [f for f in files if f["status"] != 0] + [f for f in files if f["status"] == 0]


def counts(files, key_of):
    out = {}
    for f in files:
        key = key_of(f)
        out[key] = out.get(key, 0) + 1
    return out


def csv_text(value):
    """A text cell as no spreadsheet takes it for a formula: one that begins
    with =, +, -, @, a tab or CR has a quote put before it."""
    return "'" + value if value.startswith(("=", "+", "-", "@", "\t", "\r")) else value


def csv_rows(files):
    rows = [list(CSV_COLUMNS)]
    for f in files:
        row = []
        for key in CSV_COLUMNS:
            value = f.get(key)
            row.append(verdict_label(f) if key == "verdict" else "" if value is None
                       else csv_text(value) if isinstance(value, str) else str(value))
        rows.append(row)
    return rows


# ---- the browser ---------------------------------------------------------------

@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    return tmp_path_factory.mktemp("downloads")


# Run in every document before its own scripts: what goes wrong in the page
# (an exception, a rejected promise, a console error, a refused load) is
# kept in window.fwdescErrors.
ERROR_WATCH = """
window.fwdescErrors = [];
window.addEventListener('error', function (e) {
  window.fwdescErrors.push('error: ' + e.message + ' at ' + e.lineno + ':' + e.colno);
});
window.addEventListener('unhandledrejection', function (e) { window.fwdescErrors.push('rejection: ' + e.reason); });
document.addEventListener('securitypolicyviolation', function (e) {
  window.fwdescErrors.push('refused: ' + e.violatedDirective + ' ' + e.blockedURI);
});
var consoleError = console.error;
console.error = function () {
  window.fwdescErrors.push('console: ' + Array.prototype.join.call(arguments, ' '));
  return consoleError.apply(console, arguments);
};
"""


@pytest.fixture(scope="module")
def browser(downloads):
    driver, profile = start_chromium("fwdesc-chromium-")
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ERROR_WATCH})
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def page_errors(driver):
    return driver.execute_script("return window.fwdescErrors")


def open_page(driver, page, fragment=""):
    driver.get("about:blank")
    driver.get("file://" + page + fragment)
    WebDriverWait(driver, 20).until(lambda d: d.execute_script("return document.body.dataset.ready") == "true")
    # Every page the tests open draws without an error.
    assert page_errors(driver) == []


def page_rows(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#file-rows tr:not(.detail-row)')).map(function (tr) {
          var row = {};
          tr.querySelectorAll('td').forEach(function (td) { row[td.dataset.key] = td.textContent; });
          row.path = tr.querySelector('.path-button').dataset.path;
          delete row.why;
          return row;
        });""")


def page_whys(driver):
    return driver.execute_script("""
        var out = {};
        document.querySelectorAll('#file-rows tr:not(.detail-row)').forEach(function (tr) {
          out[tr.querySelector('.path-button').dataset.path] = tr.querySelector('td[data-key="why"]').textContent;
        });
        return out;""")


def page_paths(driver):
    return [row["path"] for row in page_rows(driver)]


def shown_count(driver):
    return int(driver.find_element(By.ID, "row-count").get_attribute("data-shown"))


def page_counts(driver, name):
    return driver.execute_script("""
        var out = {};
        document.querySelectorAll('#counts-' + arguments[0] + ' tbody tr.entry').forEach(function (tr) {
          out[tr.dataset.label] = Number(tr.dataset.count);
        });
        return out;""", name)


def page_totals(driver):
    return driver.execute_script("""
        var out = {};
        document.querySelectorAll('#totals .total').forEach(function (t) { out[t.dataset.name] = Number(t.dataset.count); });
        return out;""")


def set_text_filter(driver, text):
    box = driver.find_element(By.ID, "text-filter")
    box.clear()
    if text:
        box.send_keys(text)
    else:
        driver.execute_script("arguments[0].dispatchEvent(new Event('input'))", box)
    # The filter runs shortly after typing stops; the fragment then says so.
    WebDriverWait(driver, 5).until(lambda d: d.execute_script(
        "return new URLSearchParams(location.hash.slice(1)).get('q') === (arguments[0] || null)", text))


def choose(driver, select_id, value):
    Select(driver.find_element(By.ID, select_id)).select_by_value(value)


def set_page_size(driver, size):
    Select(driver.find_element(By.ID, "page-size")).select_by_visible_text(str(size))


def sort_by(driver, key):
    driver.find_element(By.CSS_SELECTOR, '#file-head button[data-key="%s"]' % key).click()


def open_detail(driver, path):
    for button in driver.find_elements(By.CSS_SELECTOR, "#file-rows .path-button"):
        if button.get_attribute("data-path") == path:
            button.click()
            break
    else:
        raise AssertionError("no row for " + path)
    WebDriverWait(driver, 5).until(lambda d: d.find_element(By.ID, "detail").is_displayed())


def click_at(driver, x, y):
    """A real mouse click at viewport coordinates."""
    for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
        driver.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})


def click_bar(driver, card, label):
    """Clicks the bar of `label` in a card's chart."""
    canvas = driver.find_element(By.CSS_SELECTOR, "#chart-%s canvas" % card)
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
    x, y = driver.execute_script("""
        var canvas = arguments[0], chart = Chart.getChart(canvas);
        var i = chart.data.labels.indexOf(arguments[1]);
        var bar = chart.getDatasetMeta(0).data[i], r = canvas.getBoundingClientRect();
        return [r.left + (bar.x + bar.base) / 2, r.top + bar.y];""", canvas, label)
    click_at(driver, x, y)


def card_row_button(driver, card, label):
    return driver.execute_script("""
        var label = arguments[1];
        return Array.from(document.querySelectorAll('#counts-' + arguments[0] + ' tr.entry'))
          .filter(function (tr) { return tr.dataset.label === label; })[0].querySelector('button');""",
                                 card, label)


def assert_no_dialog(driver):
    with pytest.raises(NoAlertPresentException):
        driver.switch_to.alert.text


def saved(driver, downloads, button_id, name):
    target = os.path.join(str(downloads), name)
    if os.path.exists(target):
        os.remove(target)
    driver.find_element(By.ID, button_id).click()
    deadline = time.time() + 10
    while not os.path.exists(target) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    with open(target, "rb") as f:
        return f.read()


# ---- trees -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def every_kind_tree(tmp_path_factory):
    """One image of every kind and verdict, built by the tool, plus files
    that cannot be described."""
    tree = tmp_path_factory.mktemp("every-kind")
    b = lambda name, *args: build_image(tree / name, *args)
    b("named-standard.bin", "named", "kevro-abc-de.346-21.TUV9/")
    b("named-crypto.bin", "named", "kevro-alpha-bet.345-67.QR8/")
    b("named-no-version.bin", "named", "kevro-x.34-5.Y")
    b("sectioned-ok.bin", "sectioned", "-s", "RTOS:0x02010000:4000", "-s", "File System:1:2500",
      "-s", "SystemOS:1:1200")
    b("sectioned-corrupt-2.bin", "sectioned", "-s", "Boot:1:1000", "-s", "File System:1:3000",
      "-s", "SystemOS:1:2000", "--corrupt-section", "2")
    b("sectioned-wrong-product.bin", "sectioned", "-s", "RTOS:1:800", "--wrong-product")
    b("sectioned-unknown-type.bin", "sectioned", "-s", "RTOS:1:500", "-s", "77:1:300")
    b("sectioned-truncated.bin", "sectioned", "-s", "RTOS:1:700", "-s", "SystemOS:1:900")
    with open(tree / "sectioned-truncated.bin", "r+b") as f:
        f.truncate(1200)
    fixed = ("fixed", "--version", "3.0.1", "--vendor", "Vendor Co", "--product", "Router 8",
             "--description", "Router firmware")
    b("fixed-vanl.bin", *fixed, "--product-code", "VANL", "--body-size", "2000")
    b("fixed-vipe.bin", *fixed, "--product-code", "VIPE", "--body-size", "1001")
    b("fixed-vipe-2.bin", "fixed", "--product-code", "VIPE", "--version", "3.1", "--body-size", "500")
    b("fixed-wrong-magic.bin", *fixed, "--wrong-magic", "--body-size", "100")
    b("fixed-wrong-product.bin", *fixed, "--wrong-product", "--body-size", "100")
    b("fixed-unbalanced.bin", *fixed, "--unbalanced", "--body-size", "3000")
    b("fixed-quoted-texts.bin", "fixed", "--vendor", 'The "Quoted" Co', "--product", '"8", "9"',
      "--description", '""', "--unbalanced", "--body-size", "20")
    deep = tree / "a-folder-with-a-rather-long-name" / "and-another-one-below-it" / "and-a-third"
    deep.mkdir(parents=True)
    b(deep / "fixed-deep-down-with-a-long-name.bin", *fixed, "--product-code", "VANL", "--body-size", "10")
    (tree / "too-short.bin").write_bytes(b"\x01\x02\x03")
    (tree / "empty.bin").write_bytes(b"")
    return str(tree)


@pytest.fixture(scope="module")
def every_kind(every_kind_tree, browser):
    files = with_sizes(described(every_kind_tree))
    page = write_report(every_kind_tree, "every-kind.html")
    return files, page


@pytest.fixture
def every_kind_page(every_kind, browser):
    files, page = every_kind
    open_page(browser, page)
    return files


def file_named(files, name):
    return next(f for f in files if f["path"].endswith("/" + name))


# ---- the summary, the header, the rows -----------------------------------------------------

def check_counts_and_rows(driver, files):
    totals = page_totals(driver)
    # The headline adds up: three disjoint groups that make the total.
    assert totals == {
        "files": len(files),
        "ok": sum(group(f) == "ok" for f in files),
        "not ok": sum(group(f) == "not ok" for f in files),
        "cannot be read": sum(group(f) == "cannot be read" for f in files),
    }
    assert totals["ok"] + totals["not ok"] + totals["cannot be read"] == totals["files"]
    headline = driver.find_element(By.ID, "totals").text
    assert headline == "%d files: %d ok, %d not ok and %d cannot be read." % (
        totals["files"], totals["ok"], totals["not ok"], totals["cannot be read"])
    # Each file counts once by verdict.
    verdicts = page_counts(driver, "verdict")
    assert verdicts == counts(files, verdict_label)
    assert sum(verdicts.values()) == len(files)
    faults = {}
    for f in files:
        for v in f["verdict"]:
            if v not in ("ok", "cannot be read"):
                faults[v] = faults.get(v, 0) + 1
    assert page_counts(driver, "flag") == faults
    assert page_counts(driver, "kind") == counts(files, lambda f: f["kind"])
    read = [f for f in files if readable(f)]
    assert page_counts(driver, "product") == counts(read, product_label)
    assert page_counts(driver, "version") == counts(read, lambda f: product_label(f) + "\n" + f["versionShort"])
    set_page_size(driver, 500)
    assert page_rows(driver) == [expected_row(f) for f in default_order(files)]
    assert shown_count(driver) == len(files)


def full_page_screenshot(driver, path):
    size = driver.get_window_size()
    for _ in range(2):  # the page may reflow at the new size
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(size["width"], height + 160)
    driver.execute_script("window.scrollTo(0, 0)")
    try:
        driver.save_screenshot(path)
    finally:
        driver.set_window_size(size["width"], size["height"])


def test_samples_counts_and_rows_equal_the_tools_json(browser):
    # Described from beside the samples, so that the page shows short paths.
    parent, name = os.path.split(os.path.abspath(SAMPLES))
    files = with_sizes(described(name, cwd=parent), cwd=parent)
    assert len(files) >= 12 and {f["kind"] for f in files} >= {"named", "sectioned", "fixed-header"}
    page = write_report(name, "samples.html", cwd=parent)
    open_page(browser, page)
    # Self-contained: the page fetched nothing, and Chart.js drew the charts.
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert browser.execute_script("return typeof Chart === 'function' && "
                                  "Object.keys(Chart.instances).length") == 5
    labels = browser.execute_script(
        "return Array.from(document.querySelectorAll('#charts canvas')).map(function (c) { return c.getAttribute('aria-label'); })")
    assert len(labels) == 5 and all(labels)
    check_counts_and_rows(browser, files)
    set_page_size(browser, 100)
    open_detail(browser, next(f["path"] for f in files if "corrupt" in f["verdict"] and f["kind"] == "sectioned"))
    full_page_screenshot(browser, os.path.join(OUT, "samples-report.png"))


def test_every_kind_and_verdict_counts_and_rows_equal_the_tools_json(every_kind_page, browser):
    files = every_kind_page
    assert {v for f in files for v in f["verdict"]} == {
        "ok", "bad format", "wrong product", "corrupt", "cannot be read"}
    assert {f["kind"] for f in files} == {"named", "sectioned", "fixed-header", "none"}
    assert any(len(f["verdict"]) > 1 for f in files)  # a file with two faults counts once
    check_counts_and_rows(browser, files)


def test_the_header_says_what_was_scanned_how_when_and_by_what(every_kind_tree, browser, tmp_path):
    page = str(tmp_path / "header.html")
    before = time.time()
    run = tool("report", "-r", every_kind_tree, os.path.join(SAMPLES, "fixed-vanl.bin"), "-o", page)
    assert run.returncode < 64
    open_page(browser, page)
    assert browser.find_element(By.ID, "meta-roots").text == every_kind_tree + ", " + \
        os.path.join(SAMPLES, "fixed-vanl.bin")
    assert browser.find_element(By.ID, "meta-command").text == " ".join(
        [os.path.abspath(TOOL), "report", "-r", every_kind_tree, os.path.join(SAMPLES, "fixed-vanl.bin"), "-o", page])
    version = tool("--version", check_codes={0}).stdout.decode().strip()
    assert browser.find_element(By.ID, "meta-tool").text == version
    when = browser.find_element(By.ID, "meta-time").text
    stamp = time.mktime(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
    assert before - 2 <= stamp <= time.time() + 2


def test_the_why_and_size_columns(every_kind_page, browser):
    files = every_kind_page
    set_page_size(browser, 500)
    whys = page_whys(browser)
    corrupt = file_named(files, "sectioned-corrupt-2.bin")
    bad = next(s for s in corrupt["sections"] if s["verdict"] != "ok")
    assert "checksum mismatch" in whys[corrupt["path"]] and str(bad["offset"]) in whys[corrupt["path"]]
    for f in files:
        if "error" in f:
            assert whys[f["path"]] == f["error"]
    assert "0x0001" in whys[file_named(files, "fixed-unbalanced.bin")["path"]]
    assert "0x0000" in whys[file_named(files, "fixed-vanl.bin")["path"]]
    truncated = file_named(files, "sectioned-truncated.bin")
    assert truncated["stop"]["reason"] in whys[truncated["path"]]
    # The size column is the file's size.
    for row in page_rows(browser):
        path = row["path"]
        if row["kind"] != "none":
            assert row["size"] == "{:,}".format(os.path.getsize(path))


def test_a_long_path_is_trimmed_at_its_start_and_whole_on_hover_and_in_the_detail(every_kind_page, browser):
    f = file_named(every_kind_page, "fixed-deep-down-with-a-long-name.bin")
    set_page_size(browser, 500)
    button = next(b for b in browser.find_elements(By.CSS_SELECTOR, "#file-rows .path-button")
                  if b.get_attribute("data-path") == f["path"])
    shown = button.text
    assert shown.startswith("\u2026") and f["path"].endswith(shown[1:]) and len(shown) < len(f["path"])
    assert shown.endswith("/fixed-deep-down-with-a-long-name.bin")
    assert button.get_attribute("title") == f["path"]
    # One line: the name is not wrapped.
    assert browser.execute_script("return arguments[0].getClientRects().length", button) == 1
    line_height = browser.execute_script(
        "return parseFloat(getComputedStyle(arguments[0]).lineHeight) || 20", button)
    assert button.rect["height"] <= line_height * 1.5
    open_detail(browser, f["path"])
    assert browser.find_element(By.ID, "detail-title").text == f["path"]
    assert browser.find_element(By.CSS_SELECTOR, 'dd[data-field="path"]').text == f["path"]


def test_the_detail_opens_just_under_its_row(every_kind_page, browser):
    files = every_kind_page
    set_page_size(browser, 500)
    for name in ("sectioned-corrupt-2.bin", "fixed-vanl.bin", "named-standard.bin"):
        f = file_named(files, name)
        open_detail(browser, f["path"])
        info = browser.execute_script("""
            var tr = document.querySelector('#file-rows tr.selected'), next = tr.nextElementSibling;
            return {path: tr.querySelector('.path-button').dataset.path,
                    holds: next.contains(document.getElementById('detail')),
                    rowBottom: tr.getBoundingClientRect().bottom,
                    detailTop: document.getElementById('detail').getBoundingClientRect().top};""")
        assert info["path"] == f["path"] and info["holds"]
        assert 0 <= info["detailTop"] - info["rowBottom"] <= 30
    # Esc closes it; the rows after it move back up.
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert not browser.find_elements(By.ID, "detail")


# ---- sorting, filtering, paging ----------------------------------------------------------

@pytest.mark.parametrize("key", ["path", "vendor", "verdict", "product", "version"])
def test_sorting_by_a_column_orders_rows_and_a_second_click_reverses(every_kind_page, browser, key):
    files = every_kind_page
    set_page_size(browser, 500)
    rows = [expected_row(f) for f in files]
    sort_by(browser, key)
    assert page_rows(browser) == sorted(rows, key=lambda r: r[key])  # stable: ties in the tool's order
    assert browser.find_element(By.CSS_SELECTOR, '#file-head th[data-key="%s"]' % key) \
        .get_attribute("aria-sort") == "ascending"
    sort_by(browser, key)
    assert page_rows(browser) == sorted(rows, key=lambda r: r[key], reverse=True)
    browser.find_element(By.ID, "default-order").click()
    assert page_rows(browser) == [expected_row(f) for f in default_order(files)]


def test_sorting_by_size_is_by_number(every_kind_page, browser):
    set_page_size(browser, 500)
    sort_by(browser, "size")
    sizes = [f.get("size", -1) for f in sorted(every_kind_page, key=lambda f: f.get("size", -1))]
    assert [r["size"] for r in page_rows(browser)] == ["{:,}".format(s) if s >= 0 else "" for s in sizes]


FILTERS = [
    # (control, value, which files)
    ("verdict-filter", "!ok", lambda f: f["status"] != 0),
    ("verdict-filter", "group:not ok", lambda f: group(f) == "not ok"),
    ("verdict-filter", "ok", lambda f: f["status"] == 0),
    ("verdict-filter", "corrupt", lambda f: f["verdict"] == ["corrupt"]),
    ("verdict-filter", "wrong product, corrupt", lambda f: f["verdict"] == ["wrong product", "corrupt"]),
    ("verdict-filter", "cannot be read", lambda f: not readable(f)),
    ("verdict-filter", "fault:corrupt", lambda f: "corrupt" in f["verdict"]),
    ("kind-filter", "fixed-header", lambda f: f["kind"] == "fixed-header"),
    ("kind-filter", "none", lambda f: f["kind"] == "none"),
    ("product-filter", "0x45504956 (VIPE)", lambda f: product_label(f) == "0x45504956 (VIPE)"),
    ("version-filter", "3.0.1", lambda f: version_label(f) == "3.0.1"),
]


@pytest.mark.parametrize("control, value, which", FILTERS, ids=[v for _, v, _ in FILTERS])
def test_each_filter_control_keeps_its_files(every_kind_page, browser, control, value, which):
    files = every_kind_page
    set_page_size(browser, 500)
    choose(browser, control, value)
    want = [f["path"] for f in default_order(files) if which(f)]
    assert want
    assert page_paths(browser) == want
    assert shown_count(browser) == len(want)


def test_filters_combine_and_versions_follow_the_product(every_kind_page, browser):
    files = every_kind_page
    set_page_size(browser, 500)
    choose(browser, "product-filter", "0x45504956 (VIPE)")
    versions = [o.get_attribute("value") for o in
                browser.find_elements(By.CSS_SELECTOR, "#version-filter option")]
    assert versions == ["", "3.0.1", "3.1"] or sorted(versions) == ["", "3.0.1", "3.1"]
    choose(browser, "version-filter", "3.1")
    assert page_paths(browser) == [file_named(files, "fixed-vipe-2.bin")["path"]]
    choose(browser, "version-filter", "")
    choose(browser, "kind-filter", "fixed-header")
    set_text_filter(browser, "VIPE-2")
    assert page_paths(browser) == [file_named(files, "fixed-vipe-2.bin")["path"]]
    browser.find_element(By.ID, "clear-filters").click()
    assert shown_count(browser) == len(files)


@pytest.mark.parametrize("text", ["vipe", "FILE SYSTEM", "Router", "cannot", "checksum mismatch", "ther-one-below-it/and",
                                  "no-such-text"])
def test_the_text_filter_matches_any_column_ignoring_case(every_kind_page, browser, text):
    files = every_kind_page
    set_page_size(browser, 500)
    whys = page_whys(browser)
    set_text_filter(browser, text)
    want = [f["path"] for f in default_order(files)
            if any(text.lower() in value.lower() for value in
                   list(expected_row(f).values()) + [f["versionLong"], whys[f["path"]]])]
    assert page_paths(browser) == want
    if not want:
        assert browser.find_element(By.ID, "row-count").text == "No file matches."


@pytest.mark.parametrize("card, label, key, value, which", [
    ("verdict", "corrupt", "verdict", "corrupt", lambda f: verdict_label(f) == "corrupt"),
    ("flag", "wrong product", "verdict", "fault:wrong product", lambda f: "wrong product" in f["verdict"]),
    ("kind", "sectioned", "kind", "sectioned", lambda f: f["kind"] == "sectioned"),
    ("product", "0x4C4E4156 (VANL)", "product", "0x4C4E4156 (VANL)", lambda f: product_label(f) == "0x4C4E4156 (VANL)"),
])
def test_clicking_a_bar_or_a_cards_row_filters_the_table(every_kind_page, browser, card, label, key, value, which):
    files = every_kind_page
    want = [f["path"] for f in default_order(files) if which(f)]
    set_page_size(browser, 500)
    click_bar(browser, card, label)
    WebDriverWait(browser, 5).until(lambda d: shown_count(d) == len(want))
    assert page_paths(browser) == want
    assert Select(browser.find_element(By.ID, key + "-filter")).first_selected_option.get_attribute("value") == value
    browser.find_element(By.ID, "clear-filters").click()
    # The card's table instead of its chart, and one of its rows.
    browser.find_element(By.CSS_SELECTOR, "#chart-%s .view-toggle" % card).click()
    assert not browser.find_element(By.CSS_SELECTOR, "#chart-%s canvas" % card).is_displayed()
    table = browser.find_element(By.ID, "counts-" + card)
    assert table.is_displayed()
    card_row_button(browser, card, label).click()
    assert page_paths(browser) == want


def test_clicking_a_version_and_the_headline_filters_the_table(every_kind_page, browser):
    files = every_kind_page
    set_page_size(browser, 500)
    browser.find_element(By.CSS_SELECTOR, "#chart-version .view-toggle").click()
    card_row_button(browser, "version", "0x45504956 (VIPE)\n3.1").click()
    assert page_paths(browser) == [file_named(files, "fixed-vipe-2.bin")["path"]]
    for name in ("ok", "not ok", "cannot be read"):
        browser.find_element(By.CSS_SELECTOR, '#totals button[data-name="%s"]' % name).click()
        assert page_paths(browser) == [f["path"] for f in default_order(files) if group(f) == name]


def test_a_card_shows_its_chart_or_its_table_at_a_fixed_height(tmp_path, browser):
    # Many versions: the card stays the height of its chart.
    tree = tmp_path / "versions"
    tree.mkdir()
    for i in range(60):
        build_image(tree / ("v%02d.bin" % i), "fixed", "--version", "1.%d" % i, "--body-size", "10")
    open_page(browser, write_report(str(tree), "versions.html"))
    card = browser.find_element(By.ID, "chart-version")
    chart_height = card.rect["height"]
    assert chart_height < 400
    browser.find_element(By.CSS_SELECTOR, "#chart-version .view-toggle").click()
    assert abs(card.rect["height"] - chart_height) < 40
    assert len(page_counts(browser, "version")) == 60


def test_many_files_come_in_pages(tmp_path, browser):
    source = tmp_path / "one.bin"
    build_image(source, "named", "kevro-a.345-67.X/")
    tree = tmp_path / "many"
    tree.mkdir()
    for i in range(230):
        shutil.copy(source, tree / ("image-%03d.bin" % i))
    files = described(str(tree))
    open_page(browser, write_report(str(tree), "many.html"))
    seen = page_paths(browser)
    assert len(seen) == 100
    browser.find_element(By.ID, "page-next").click()
    seen += page_paths(browser)
    browser.find_element(By.ID, "page-last").click()
    assert browser.find_element(By.ID, "page-next").get_attribute("disabled") == "true"
    seen += page_paths(browser)
    assert seen == [f["path"] for f in files]
    assert browser.find_element(By.ID, "page-label").text == "Page 3 of 3"
    # Only the page shown is in the table.
    assert len(browser.find_elements(By.CSS_SELECTOR, "#file-rows tr")) == 30


def view_of(driver):
    return {
        "rows": page_rows(driver),
        "controls": [Select(driver.find_element(By.ID, i)).first_selected_option.get_attribute("value")
                     for i in ("verdict-filter", "kind-filter", "product-filter", "version-filter", "page-size")],
        "text": driver.find_element(By.ID, "text-filter").get_attribute("value"),
        "page": driver.find_element(By.ID, "page-label").text,
        "sort": [th.get_attribute("aria-sort") for th in driver.find_elements(By.CSS_SELECTOR, "#file-head th")],
        "detail": driver.find_element(By.ID, "detail-title").text if driver.find_elements(By.ID, "detail") else None,
    }


def test_the_view_lives_in_the_url_fragment_and_survives_a_reload_and_a_link(every_kind, browser):
    files, page = every_kind
    open_page(browser, page)
    choose(browser, "kind-filter", "fixed-header")
    set_text_filter(browser, "router")
    sort_by(browser, "size")
    sort_by(browser, "size")
    set_page_size(browser, 25)
    open_detail(browser, file_named(files, "fixed-vipe.bin")["path"])
    before = view_of(browser)
    assert before["rows"] and before["detail"]
    url = browser.current_url
    assert "#" in url
    browser.refresh()
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.body.dataset.ready") == "true")
    assert view_of(browser) == before
    # The link, opened afresh, shows the same view.
    open_page(browser, page, url[url.index("#"):])
    assert view_of(browser) == before


def test_the_url_fragment_holds_the_page(tmp_path, browser):
    source = tmp_path / "one.bin"
    build_image(source, "named", "kevro-a.345-67.X/")
    tree = tmp_path / "pages"
    tree.mkdir()
    for i in range(60):
        shutil.copy(source, tree / ("image-%03d.bin" % i))
    page = write_report(str(tree), "pages.html")
    open_page(browser, page)
    set_page_size(browser, 25)
    browser.find_element(By.ID, "page-next").click()
    browser.find_element(By.ID, "page-next").click()
    rows = page_paths(browser)
    browser.refresh()
    WebDriverWait(browser, 20).until(lambda d: d.execute_script("return document.body.dataset.ready") == "true")
    assert browser.find_element(By.ID, "page-label").text == "Page 3 of 3"
    assert page_paths(browser) == rows


# ---- saving the rows shown ----------------------------------------------------------------

def test_the_saved_csv_and_json_lines_are_the_filtered_rows(every_kind, browser, downloads, tmp_path):
    files, page = every_kind
    open_page(browser, page)
    choose(browser, "verdict-filter", "!ok")
    sort_by(browser, "path")
    want = sorted([f for f in files if f["status"] != 0], key=lambda f: f["path"])
    text = saved(browser, downloads, "save-csv", "fwdesc-files.csv").decode("utf-8")
    assert list(csv.reader(io.StringIO(text, newline=""))) == csv_rows(want)
    # Every quote of a field doubled, in a field that holds several.
    quoted = file_named(want, "fixed-quoted-texts.bin")
    assert quoted["product"] == '"8", "9"'
    assert ',"The ""Quoted"" Co","""8"", ""9""","""""",' in text
    lines = saved(browser, downloads, "save-jsonl", "fwdesc-files.jsonl").decode("utf-8").splitlines()
    # The tool's lines: its size is among their keys when the tool prints it.
    tool_lines = {f["path"]: f for f in described(os.path.dirname(want[0]["path"]))}
    assert [json.loads(line) for line in lines] == [tool_lines[f["path"]] for f in want]
    # They are a manifest `fwdesc check` takes.
    manifest = tmp_path / "saved.jsonl"
    manifest.write_text("\n".join(lines) + "\n")
    run = tool("check", str(manifest))
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()
    # The policy the page was written with stays strict.
    csp = browser.find_element(By.CSS_SELECTOR, 'meta[http-equiv="Content-Security-Policy"]').get_attribute("content")
    assert csp == STRICT_CSP
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0


def test_the_saved_csv_gives_a_text_that_begins_as_a_formula_a_leading_quote(tmp_path, browser, downloads):
    """An image's texts and its path, as a file's maker chose them, begin
    with =, +, -, @, a tab or CR: the saved CSV puts a quote before each,
    as the census's does; numbers stay as they are, the JSON lines hold the
    texts unchanged."""
    tree = tmp_path / "formulas"
    tree.mkdir()
    names = ["=1+2.bin", "+1.bin", "-1.bin", "@A1.bin", "\tTab.bin", "\rCR.bin", "plain=.bin"]
    for name in names:
        build_image(tree / name, "fixed", "--vendor", '=HYPERLINK("http://e.invalid/","open")', "--product", "+1+2",
                    "--description", "@SUM(1,2)", "--version-long", "-3+4", "--product-code", "-AB+")
    listed = names + ["-missing.bin"]
    (tmp_path / "list").write_bytes(b"".join(n.encode() + b"\0" for n in listed))
    run = tool("--json", "--sections", "--files-from", str(tmp_path / "list"), "-0", cwd=str(tree))
    files = with_sizes([json.loads(line) for line in run.stdout.decode().split("\n") if line], cwd=str(tree))
    assert [f["path"] for f in files] == listed
    page = os.path.abspath(os.path.join(OUT, "formulas.html"))
    assert tool("report", "--files-from", str(tmp_path / "list"), "-0", "-o", page, cwd=str(tree)).returncode == 2 | 16
    open_page(browser, page)
    text = saved(browser, downloads, "save-csv", "fwdesc-files.csv").decode("utf-8")
    assert list(csv.reader(io.StringIO(text, newline=""))) == csv_rows(default_order(files))
    rows = text.split("\r\n")
    assert rows[1].startswith("'=1+2.bin,,2,wrong product,fixed-header,512,")
    assert rows[-2] == "'-missing.bin,,-1,cannot be read,none,,0,0,,0,,,,,,missing"
    assert "\r\n'\tTab.bin,,2," in text and '\r\n"\'\rCR.bin",,2,' in text and "\r\nplain=.bin,,2," in text
    assert ",'-AB+,%d,,'-3+4,\"'=HYPERLINK(\"\"http://e.invalid/\"\",\"\"open\"\")\",'+1+2,\"'@SUM(1,2)\",\r\n" % \
        files[0]["imageChecksum"] in text
    # The JSON lines are the tool's, their texts as they are.
    lines = saved(browser, downloads, "save-jsonl", "fwdesc-files.jsonl").decode("utf-8").splitlines()
    assert [json.loads(line) for line in lines] == default_order(files)
    assert json.loads(lines[1])["vendor"] == '=HYPERLINK("http://e.invalid/","open")'


# ---- recorded results ------------------------------------------------------------------------

def page_data(page):
    raw = open(page, "rb").read()
    return json.loads(raw.split(b'id="report-data">')[1].split(b"</script")[0])


def comparable(data):
    """The data without what tells when and how the page was made."""
    data = dict(data)
    data.pop("meta")
    return data


def test_a_report_from_a_manifest_is_the_report_of_the_tree(every_kind_tree, every_kind, browser, tmp_path):
    files, described_page = every_kind
    manifest = tmp_path / "manifest.jsonl"
    run = tool("-r", "--json", "--sections", every_kind_tree)
    manifest.write_bytes(run.stdout)
    page = str(tmp_path / "from.html")
    recorded = tool("report", "--from", str(manifest), "-o", page)
    assert recorded.returncode == tool("report", "-r", every_kind_tree, "-o", str(tmp_path / "again.html")).returncode
    assert recorded.returncode == run.returncode
    manifest_lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
    if all("size" in f for f in manifest_lines if f["kind"] != "none"):
        # The manifest holds all the page shows: the same data.
        assert comparable(page_data(page)) == comparable(page_data(str(tmp_path / "again.html")))
    open_page(browser, page)
    assert browser.find_element(By.ID, "meta-source").text.startswith(str(manifest))
    expected = [dict(f) for f in files]
    for f, line in zip(expected, manifest_lines):
        if "size" not in line:
            f.pop("size", None)
    check_counts_and_rows(browser, expected)
    open_detail(browser, file_named(files, "sectioned-corrupt-2.bin")["path"])
    assert browser.find_elements(By.ID, "section-map")


def test_a_report_from_lines_without_sections_says_it_has_no_map(every_kind_tree, browser, tmp_path):
    manifest = tmp_path / "plain.jsonl"
    run = tool("-r", "--json", every_kind_tree)
    manifest.write_bytes(run.stdout)
    page = str(tmp_path / "plain.html")
    assert tool("report", "--from", str(manifest), "-o", page).returncode == run.returncode
    files = described(every_kind_tree, sections=False)
    open_page(browser, page)
    open_detail(browser, file_named(files, "sectioned-corrupt-2.bin")["path"])
    assert not browser.find_elements(By.ID, "section-map")
    assert "without --sections" in browser.find_element(By.ID, "no-map").text
    open_detail(browser, file_named(files, "fixed-vanl.bin")["path"])
    assert "without --sections" in browser.find_element(By.ID, "word-sum").text


def test_malformed_recorded_lines_are_named_and_left_out(every_kind_tree, browser, tmp_path):
    run = tool("-r", "--json", "--sections", every_kind_tree)
    lines = run.stdout.decode().splitlines()
    # Lines that are JSON objects but no describe lines: the schema's
    # status table, verdict names and shapes.
    first = json.loads(lines[0])
    outside = [dict(first, status=256, verdict=["corrupt"]), dict(first, status=128), dict(first, status=-2),
               dict(first, verdict="corrupt"), dict(first, kind="sectioned", sections={"offset": 0}),
               dict(first, verdict=["corrupt", "fine"])]
    text = "\n".join([lines[0], "not json", lines[1], '{"path": 3}', "", "[1]"] +
                     [json.dumps(line) for line in outside] + lines[2:]) + "\n"
    manifest = tmp_path / "bad.jsonl"
    manifest.write_text(text)
    page = str(tmp_path / "bad.html")
    recorded = tool("report", "--from", str(manifest), "-o", page)
    assert recorded.returncode == run.returncode
    errors = recorded.stderr.decode()
    for number in (2, 4, 6, 7, 8, 9, 10, 11, 12):
        assert "%s:%d:" % (manifest, number) in errors
    assert '%s:7: "status" is not -1 or an OR of 1, 2 and 8\n' % manifest in errors
    assert '%s:10: "verdict" is not a list of one verdict name or more\n' % manifest in errors
    assert '%s:11: "sections" is not a list\n' % manifest in errors
    assert '%s:12: "verdict" holds what is not a verdict name\n' % manifest in errors
    assert "%s:1:" % manifest not in errors and "%s:13:" % manifest not in errors
    open_page(browser, page)
    assert page_totals(browser)["files"] == len(lines)
    # The first file's detail, from a link: drawn under its row, the table whole.
    open_page(browser, page, "#file=0&rows=500")
    assert browser.find_element(By.ID, "detail-title").get_attribute("textContent") == first["path"]
    assert shown_count(browser) == len(lines)
    # From standard input too.
    assert tool("report", "--from", "-", "-o", page, stdin=text.encode()).returncode == run.returncode
    # No line well formed: a usage error.
    manifest.write_text("not json\n[2]\n")
    assert tool("report", "--from", str(manifest), "-o", page).returncode == 64
    assert tool("report", "--from", str(manifest), every_kind_tree, "-o", page).returncode == 64
    assert tool("report", "--from", str(tmp_path / "missing.jsonl"), "-o", page).returncode == 66


# ---- recorded lines as odd as the schema allows ----------------------------------------------------

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VERDICT_NAMES = ["ok", "bad format", "wrong product", "corrupt", "cannot be read"]
SECTION = {"offset": 0, "type": 67328, "typeName": "RTOS", "length": 100, "version": 1, "storedChecksum": 1,
           "verdict": "ok", "computedChecksum": 1}
HUGE = 2 ** 64 - 1
WORD = 2 ** 32 - 1


def odd_line(path, **fields):
    line = {"path": path, "status": 8, "verdict": ["corrupt"], "kind": "sectioned", "imageType": 0,
            "productCode": 0, "imageChecksum": 0, "versionShort": "", "versionLong": "", "vendor": "",
            "product": "", "description": ""}
    line.update(fields)
    return line


def odd_lines():
    """Describe lines as odd as the schema allows: every combination of
    verdict names under statuses they do not match, names of every kind,
    empty and full texts, numbers at their bounds, and the checks in every
    shape, on any kind."""
    lines = []
    statuses = [1, 2, 3, 8, 9, 10, 11]
    kinds = ["named", "sectioned", "fixed-header", "none"]
    for n in range(1, 32):
        names = [v for i, v in enumerate(VERDICT_NAMES) if n >> i & 1]
        for order, suffix in ((names, ""), (names[::-1], "-reversed"))[:1 if len(names) == 1 else 2]:
            lines.append(odd_line("verdicts/%02d%s.bin" % (n, suffix), status=statuses[n % 7], verdict=order,
                                  kind=kinds[n % 4]))
    lines.append(odd_line("ok.bin", status=0, verdict=["ok"], kind="named"))
    lines.append(odd_line("unread.bin", status=-1, verdict=["cannot be read"], kind="none", error="x"))
    lines.append(odd_line("unread-sectioned.bin", status=-1, verdict=["cannot be read"], error="y",
                          sections=[SECTION], stop={"offset": 0, "reason": ""}, size=0))
    for name in ['quote"apos\'.bin', "<b>&amp;</b>&lt;.bin", "new\nline.bin", "line\u2028separator.bin", "/",
                 "folder/", "a//b", "\\.bin", " ", "</script><script>x()</script>", "comma, \"q\"\r\n.bin"]:
        lines.append(odd_line(name))
    lines.append(odd_line("not-utf8-\ufffd.bin", pathBytes="6e6f742d757466382dff2e62696e"))
    lines.append(odd_line("\ufffd", pathBytes="ff", status=-1, verdict=["cannot be read"], error="z"))
    printable = "".join(chr(c) for c in range(0x20, 0x7F) if c != 0x5C)
    lines.append(odd_line("texts.bin", kind="fixed-header", vendor=printable, product='<script>"&\\\\',
                          description="\\x00\\xFF" * 40, versionShort="\\x0A", versionLong=printable * 4,
                          productCodeText=" ~<&", size=512, wordSum=0))
    lines.append(odd_line("bounds.bin", kind="fixed-header", size=HUGE, imageType=WORD, productCode=WORD,
                          imageChecksum=WORD, productCodeText="\"'<>", wordSum=65535))
    many = [dict(SECTION, offset=116 * i, verdict="ok" if i % 3 else "checksum mismatch",
                 computedChecksum=None if i % 5 == 0 else i) for i in range(60)]
    checks = [
        dict(sections=[], stop={"offset": 0, "reason": "end of file"}),
        dict(sections=[]),
        dict(stop={"offset": HUGE, "reason": ""}),
        dict(sections=[SECTION]),
        dict(sections=[dict(SECTION, offset=HUGE, length=WORD, typeName="", verdict="", computedChecksum=None)],
             stop={"offset": HUGE, "reason": "x"}, size=10),
        dict(sections=many, stop={"offset": 116 * 60, "reason": "end of file"}, size=116 * 60),
        dict(sections=[SECTION], stop={"offset": 50, "reason": "body past end"}, size=0),
        dict(sections=[SECTION], stop={"offset": 0, "reason": "end of file"}, wordSum=3),
        dict(kind="fixed-header", wordSum=0),
        dict(kind="fixed-header", wordSum=65535, size=HUGE),
        dict(kind="fixed-header", wordSumRefused=""),
        dict(kind="fixed-header", wordSumRefused="file over the size limit", size=3),
        dict(kind="fixed-header", wordSum=1, wordSumRefused="both"),
        dict(kind="fixed-header"),
        dict(kind="fixed-header", size=0, wordSum=0),
        dict(kind="fixed-header", sections=[SECTION], stop={"offset": 0, "reason": "end of file"}),
        dict(kind="named", sections=[SECTION], stop={"offset": 0, "reason": "end of file"}, wordSum=0),
        dict(kind="none", wordSumRefused="x", sections=[]),
        dict(sha256="0" * 64, sha256Error="read error"),
    ]
    for i, fields in enumerate(checks):
        lines.append(odd_line("checks/%02d.bin" % i, **fields))
    return lines


@pytest.fixture(scope="module")
def odd_page(tmp_path_factory):
    lines = odd_lines()
    import jsonschema
    with open(os.path.join(PROJECT, "tool", "describe-line.schema.json"), encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    for line in lines:
        assert not [e.message for e in validator.iter_errors(line)], line
    recorded = tmp_path_factory.mktemp("odd") / "odd.jsonl"
    recorded.write_text("".join(json.dumps(line, ensure_ascii=False) + "\n" for line in lines), encoding="utf-8")
    page = os.path.abspath(os.path.join(OUT, "odd-lines.html"))
    os.makedirs(OUT, exist_ok=True)
    run = tool("report", "--from", str(recorded), "-o", page)
    # Every line taken: the exit status is theirs (1, 2, 8 and 16 for those not read).
    assert run.returncode == 1 | 2 | 8 | 16, run.stderr.decode()
    assert run.stderr.decode() == "fwdesc: wrote %s: %d files, 3 could not be described\n" % (page, len(lines))
    return lines, page


def detail_title(driver):
    return driver.execute_script(
        "var title = document.getElementById('detail-title'); return title ? title.textContent : null")


def test_every_odd_line_the_page_takes_shows_its_detail_without_an_error(odd_page, browser, downloads):
    lines, page = odd_page
    open_page(browser, page, "#rows=500")
    assert shown_count(browser) == len(lines)
    for i, line in enumerate(lines):
        browser.execute_script(
            "document.querySelector('#file-rows tr[data-index=\"' + arguments[0] + '\"] .path-button').click()", i)
        assert page_errors(browser) == [], line
        assert detail_title(browser) == line["path"], line
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert detail_title(browser) is None
    for button in ("save-csv", "save-jsonl"):
        assert saved(browser, downloads, button, "fwdesc-files." + button[5:])
    for toggle in browser.find_elements(By.CSS_SELECTOR, ".view-toggle"):
        toggle.click()
    set_text_filter(browser, "<b>")
    assert page_paths(browser) == ["<b>&amp;</b>&lt;.bin"]
    assert page_errors(browser) == []


# What a link can hold, and the detail it opens: the index of a line (the
# first is 0) or none.
FRAGMENTS = [
    ("#file=0", 0), ("#file=0&x", 0), ("#file=00", 0), ("#file=%30", 0), ("#x&file=1&file=2", 1),
    ("#file=-1", None), ("#file=999999", None), ("#file=abc", None), ("#file=", None), ("#file=1.5", None),
    ("#file=+1", None), ("#file=0x1", None), ("#file=%201", None), ("#file=1e1", None),
    ("#file=99999999999999999999", None), ("", None), ("#", None), ("#&&&", None), ("#=&=", None),
    ("#%", None), ("#%%", None), ("#%E0%A4%A", None), ("#%FF%FE", None), ("#%u0041", None), ("#q=%00", None),
    ("#q=%E2%80%A8", None), ("#q=%3Cb%3E&file=0", None), ("#page=0", None), ("#page=-3", None),
    ("#page=1e999", None), ("#page=99999999999999999999&rows=25", None), ("#rows=7", None), ("#rows=-1", None),
    ("#sort=__proto__", None), ("#sort=constructor&desc=1", None), ("#sort=size&desc=yes", None),
    ("#verdict=__proto__", None), ("#verdict=fault:", None), ("#verdict=fault:corrupt&file=0", None),
    ("#kind=toString", None), ("#product=%00&version=x", None), ("#version=&product=", None),
    # Line 3 (verdicts/03-reversed.bin, of kind none) is among the files
    # these filters keep, fewer than a page: the page asked for is the last.
    ("#verdict=!ok&kind=none&product=0x00000000&version=&q=&sort=path&desc=1&page=2&rows=25&file=3", 3),
]


@pytest.mark.parametrize("fragment, detail", FRAGMENTS, ids=[f or "empty" for f, _ in FRAGMENTS])
def test_any_fragment_draws_the_table_without_an_error(odd_page, browser, fragment, detail):
    lines, page = odd_page
    want = None if detail is None else lines[detail]["path"]
    open_page(browser, page, fragment)
    assert browser.find_element(By.ID, "row-count").text
    assert detail_title(browser) == want
    # The same fragment reached from another view, as a link within the page does.
    browser.execute_async_script("""
        var done = arguments[arguments.length - 1], fragment = arguments[0];
        location.hash = '#rows=25';
        setTimeout(function () { location.hash = fragment; setTimeout(done, 50); }, 50);""", fragment)
    assert page_errors(browser) == []
    assert detail_title(browser) == want
    assert browser.find_element(By.ID, "row-count").text


# ---- the exit status and where the page goes ----------------------------------------------------

def test_a_missing_file_is_a_row_and_the_exit_status_says_so(tmp_path, browser):
    # The exit status is describe's; the page is written all the same.
    run = tool("report", str(tmp_path / "missing.bin"), "-o", str(tmp_path / "r.html"))
    assert run.returncode == 16
    open_page(browser, str(tmp_path / "r.html"))
    assert page_rows(browser) == [expected_row(f) for f in described(str(tmp_path / "missing.bin"))]
    assert page_totals(browser) == {"files": 1, "ok": 0, "not ok": 0, "cannot be read": 1}


def test_the_page_goes_to_stdout_and_a_failed_write_exits_73(tmp_path):
    image = os.path.join(SAMPLES, "fixed-vanl.bin")
    run = tool("report", image, "-o", "-")
    assert run.returncode == 0
    assert run.stdout.startswith(b"<!DOCTYPE html>") and run.stdout.rstrip().endswith(b"</html>")
    assert os.path.basename(image).encode() in run.stdout
    for target in (str(tmp_path / "no-such-dir" / "r.html"), "/dev/full"):
        run = tool("report", image, "-o", target)
        assert run.returncode == 73, target
        assert b"cannot write" in run.stderr or b"No such file" in run.stderr, target
    assert os.path.exists("/dev/full")


# ---- section maps ----------------------------------------------------------------------

def block_geometry(driver, block):
    """The block's left edge and width in pixels inside its map, and the map's inner width."""
    return driver.execute_script("""
        var block = arguments[0], map = block.parentNode;
        var b = block.getBoundingClientRect(), m = map.getBoundingClientRect();
        return [b.left - m.left - map.clientLeft, b.width, map.clientWidth];""", block)


def test_the_section_map_shows_the_failed_section_at_its_offset(every_kind_page, browser):
    f = file_named(every_kind_page, "sectioned-corrupt-2.bin")
    size = os.path.getsize(f["path"])
    failed = [s for s in f["sections"] if s["verdict"] != "ok"]
    assert len(failed) == 1 and failed[0]["verdict"] == "checksum mismatch"
    bad = failed[0]
    open_detail(browser, f["path"])

    blocks = browser.find_elements(By.CSS_SELECTOR, "#section-map .block")
    kinds = [b.get_attribute("class").split()[1] for b in blocks]
    assert kinds == ["ok", "failed", "unreached"]
    # Readable without colour: every mark says what it is.
    for b in blocks:
        assert b.get_attribute("textContent").strip() and b.get_attribute("aria-label")
    block = blocks[1]
    assert int(block.get_attribute("data-offset")) == bad["offset"]
    left, width, map_width = block_geometry(browser, block)
    assert abs(left - map_width * bad["offset"] / size) <= 1.5
    assert abs(width - map_width * (bad["length"] + 16) / size) <= 1.5
    assert bad["typeName"] in block.text and "checksum mismatch" in block.get_attribute("aria-label")
    # The walk never reached what follows the failed section.
    unreached = blocks[2]
    assert int(unreached.get_attribute("data-start")) == bad["offset"] + 16 + bad["length"]
    assert int(unreached.get_attribute("data-end")) == size
    stop = browser.find_element(By.ID, "stop-label").text
    assert "{:,}".format(f["stop"]["offset"]) in stop and f["stop"]["reason"] in stop
    summary = browser.find_element(By.ID, "walk-summary").text
    assert "0x%08X" % bad["storedChecksum"] in summary and "0x%08X" % bad["computedChecksum"] in summary
    table_rows = browser.find_elements(By.CSS_SELECTOR, "#section-table tbody tr")
    assert len(table_rows) == len(f["sections"])
    assert "failed" in table_rows[f["sections"].index(bad)].get_attribute("class")


@pytest.mark.parametrize("name, kinds", [
    ("sectioned-ok.bin", ["ok", "ok", "ok"]),
    ("sectioned-unknown-type.bin", ["ok", "failed"]),
    ("sectioned-wrong-product.bin", ["failed"]),
    ("sectioned-truncated.bin", ["ok", "failed"]),
])
def test_section_maps_of_other_walks(every_kind_page, browser, name, kinds):
    f = file_named(every_kind_page, name)
    open_detail(browser, f["path"])
    blocks = browser.find_elements(By.CSS_SELECTOR, "#section-map .block:not(.unreached)")
    assert [b.get_attribute("class").split()[1] for b in blocks] == kinds
    for block, section in zip(blocks, f["sections"]):
        assert int(block.get_attribute("data-offset")) == section["offset"]
    assert f["stop"]["reason"] in browser.find_element(By.ID, "stop-label").text


@pytest.mark.parametrize("name, sum_text, sum_class, header_class", [
    ("fixed-vanl.bin", "0x0000: zero", "ok", "header"),
    ("fixed-unbalanced.bin", "0x0001: not zero", "failed", "header"),
    ("fixed-wrong-product.bin", "0x0000: zero", "ok", "header failed"),
])
def test_a_fixed_header_map_shows_the_word_sum_over_the_whole_file(every_kind_page, browser, name, sum_text,
                                                                   sum_class, header_class):
    f = file_named(every_kind_page, name)
    size = os.path.getsize(f["path"])
    assert f["wordSum"] == int(sum_text[2:6], 16)
    open_detail(browser, f["path"])
    blocks = browser.find_elements(By.CSS_SELECTOR, "#fixed-map .block")
    header, body, band = blocks
    assert header.get_attribute("class") == "block " + header_class
    assert [int(header.get_attribute("data-start")), int(header.get_attribute("data-end"))] == [0, 512]
    # The body is never the failed part: the sum covers it and the header.
    assert body.get_attribute("class") == "block body"
    assert [int(body.get_attribute("data-start")), int(body.get_attribute("data-end"))] == [512, size]
    assert band.get_attribute("id") == "sum-band" and band.get_attribute("class") == "block sum " + sum_class
    assert [int(band.get_attribute("data-start")), int(band.get_attribute("data-end"))] == [0, size]
    left, width, map_width = block_geometry(browser, band)
    assert abs(left) <= 1 and abs(width - map_width) <= 1
    assert "0x%04X" % f["wordSum"] in band.text
    assert sum_text in browser.find_element(By.ID, "word-sum").text
    assert "header included" in browser.find_element(By.ID, "word-sum").text


def test_the_keyboard_sorts_opens_and_closes_a_detail(every_kind_page, browser):
    button = browser.find_element(By.CSS_SELECTOR, '#file-head button[data-key="path"]')
    button.send_keys(Keys.ENTER)
    first = browser.find_element(By.CSS_SELECTOR, "#file-rows .path-button")
    first_path = first.get_attribute("data-path")
    assert first_path == sorted(f["path"] for f in every_kind_page)[0]
    first.send_keys(Keys.ENTER)
    assert browser.switch_to.active_element.get_attribute("id") == "detail-title"
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert not browser.find_elements(By.ID, "detail")
    # Focus goes back to the row's button (the rows were drawn anew).
    assert browser.switch_to.active_element.get_attribute("data-path") == first_path


def test_the_page_has_a_print_stylesheet_that_hides_the_controls(every_kind_page, browser):
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    try:
        assert not browser.find_element(By.CSS_SELECTOR, ".controls").is_displayed()
        assert browser.find_element(By.ID, "file-table").is_displayed()
    finally:
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})


# ---- hostile names and texts ------------------------------------------------------------

HOSTILE_NAMES = [
    b"<img src=x onerror=alert(1)>.bin",
    b"<svg onload=alert(2)>",
    b"quote\"apos'amp&amp;lt&lt;.bin",
    b"\xff\xfe not utf-8 \xc3(.bin",
    b"<script>alert(3)<\\script>",
    b"--><!--",
    b"comma, \"quoted\"\nnew line.bin",
    b"control \x1e\x1f\x01 bytes.bin",
]


@pytest.fixture(scope="module")
def hostile(tmp_path_factory, browser):
    tree = tmp_path_factory.mktemp("hostile")
    root = os.fsencode(str(tree))
    good = os.path.join(root, b"good.bin")
    build_image(good, "named", "kevro-abc-de.346-21.TUV9/")
    for name in HOSTILE_NAMES:
        shutil.copy(good, os.path.join(root, name))
    # Directories make the names that hold a slash: ".../<script/>x" and
    # ".../</script>alert(7)".
    for directory, name in ((b"<script", b">x"), (b"<", b"script>alert(7)")):
        os.mkdir(os.path.join(root, directory))
        shutil.copy(good, os.path.join(root, directory, name))
    build_image(os.path.join(root, b"texts.bin"), "fixed",
                "--vendor", "</script><script>alert(4)</script>",
                "--product", "<img src=x onerror=alert(5)>",
                "--description", "\"'&amp;<b>bold</b><!--",
                "--version-long", "<iframe src=javascript:alert(6)>", "--body-size", "64")
    # A product code of markup characters: in the cards, the filters and the headline's counts.
    build_image(os.path.join(root, b"code.bin"), "fixed", "--product-code", "<i&>", "--body-size", "8")
    # The command line in the header holds a hostile name too.
    first = os.fsdecode(os.path.join(root, HOSTILE_NAMES[0]))
    files = with_sizes(described(first) + described(str(tree)))
    page = write_report(str(tree), "hostile.html", extra=(first,))
    return files, page


def assert_nothing_ran(driver):
    assert_no_dialog(driver)
    tags = set(driver.execute_script(
        "return Array.from(document.body.querySelectorAll('*')).map(function (e) { return e.localName; })"))
    assert tags <= PAGE_TAGS
    assert driver.execute_script("return document.scripts.length") == 3
    assert driver.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert driver.title == "Firmware image report"


def test_hostile_paths_and_texts_show_as_text_and_nothing_runs(hostile, browser, downloads):
    files, page = hostile
    raw = open(page, "rb").read()
    # The data cannot end its element: the page's own three scripts close, nothing else.
    assert raw.count(b"</script") == 3
    data = raw.split(b'id="report-data">')[1].split(b"</script")[0]
    assert b"<" not in data and b">" not in data and b"&" not in data
    open_page(browser, page)
    assert_nothing_ran(browser)
    assert os.fsdecode(HOSTILE_NAMES[0]) in browser.find_element(By.ID, "meta-command").text
    set_page_size(browser, 500)
    assert page_rows(browser) == [expected_row(f) for f in default_order(files)]
    paths = page_paths(browser)
    assert any("<script" in p and p.endswith(">x") for p in paths)
    assert any("<img src=x onerror=alert(1)>" in p for p in paths)
    texts = next(f for f in files if f["path"].endswith("texts.bin"))
    assert texts["vendor"] == "</script><script>alert(4)</script>"
    open_detail(browser, texts["path"])
    assert browser.find_element(By.ID, "detail-title").text == texts["path"]
    assert browser.find_element(By.CSS_SELECTOR, 'dd[data-field="vendor"]').text == texts["vendor"]
    assert browser.find_element(By.CSS_SELECTOR, 'dd[data-field="product"]').text == texts["product"]
    for f in files:
        open_detail(browser, f["path"])
        assert_nothing_ran(browser)
    # The new views: the cards, the filters, the headline, the saved rows.
    code = product_label(next(f for f in files if f["path"].endswith("code.bin")))
    assert code.endswith(" (<i&>)")
    assert page_counts(browser, "product")[code] == 1
    choose(browser, "product-filter", code)
    assert [p for p in page_paths(browser)] == [f["path"] for f in files if product_label(f) == code]
    browser.find_element(By.CSS_SELECTOR, "#chart-version .view-toggle").click()
    assert_nothing_ran(browser)
    browser.find_element(By.ID, "clear-filters").click()
    set_text_filter(browser, "<IMG")
    want = [f for f in default_order(files) if any("<img" in v.lower() for v in expected_row(f).values())]
    assert page_paths(browser) == [f["path"] for f in want]
    rows = list(csv.reader(io.StringIO(saved(browser, downloads, "save-csv", "fwdesc-files.csv").decode(), newline="")))
    assert rows == csv_rows(want)
    assert_nothing_ran(browser)
    # A fragment of markup, as a link could carry it.
    open_page(browser, page, "#q=%3Cimg%20src%3Dx%20onerror%3Dalert(8)%3E&product=%3Cb%3E")
    assert_nothing_ran(browser)
    assert browser.find_element(By.ID, "text-filter").get_attribute("value") == "<img src=x onerror=alert(8)>"
