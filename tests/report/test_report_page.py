"""The HTML report in a real browser: headless Chromium driven by Selenium.

Every expectation comes from the tool's own JSON for the same tree
(`fwdesc -r --json --sections`), read independently of the page's script.

Environment: FWDESC_TOOL (the fwdesc binary), FWDESC_SAMPLES (the sample
images), REPORT_OUT (where pages and screenshots are written).
Run with /usr/bin/python3 -m pytest tests/report.
"""

import json
import os
import shutil
import subprocess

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


# ---- the tool ----------------------------------------------------------------

def tool(*args, check_codes=None, cwd=None):
    run = subprocess.run([os.path.abspath(TOOL), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
    if check_codes is not None:
        assert run.returncode in check_codes, run.stderr.decode(errors="replace")
    return run


def build_image(path, *args):
    tool("build", *args, "-o", os.fsdecode(path), check_codes={0})


def described(tree, cwd=None):
    """The tool's JSON objects for the tree, in its order."""
    run = tool("-r", "--json", "--sections", tree, cwd=cwd)
    return [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]


def write_report(tree, name, cwd=None):
    os.makedirs(OUT, exist_ok=True)
    page = os.path.abspath(os.path.join(OUT, name))
    run = tool("report", "-r", tree, "-o", page, cwd=cwd)
    assert run.returncode < 64, run.stderr.decode(errors="replace")
    return page


# ---- what the page should show, from the JSON ----------------------------------------

def product_code_label(f):
    if f["kind"] == "none" or f["status"] == -1:
        return ""
    if isinstance(f.get("productCodeText"), str):
        letters = f["productCodeText"]
    else:
        order = "little" if f["kind"] == "fixed-header" else "big"
        raw = f["productCode"].to_bytes(4, order)
        letters = raw.decode("ascii") if all(0x20 <= b <= 0x7E for b in raw) else ""
    return "0x%08X" % f["productCode"] + (" (%s)" % letters if letters else "")


def verdict_text(f):
    return ", ".join(f["verdict"]) + (": " + f["error"] if "error" in f else "")


def expected_row(f):
    return {
        "path": f["path"], "kind": f["kind"], "verdict": verdict_text(f),
        "productCode": product_code_label(f), "versionShort": f["versionShort"],
        "versionLong": f["versionLong"], "vendor": f["vendor"], "product": f["product"],
        "description": f["description"],
    }


def default_order(files):
    return [f for f in files if f["status"] != 0] + [f for f in files if f["status"] == 0]


def counts(files, keys_of):
    out = {}
    for f in files:
        for key in keys_of(f):
            out[key] = out.get(key, 0) + 1
    return out


# ---- the browser ---------------------------------------------------------------

@pytest.fixture(scope="module")
def browser():
    driver, profile = start_chromium("fwdesc-chromium-")
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def open_page(driver, page):
    driver.get("file://" + page)
    WebDriverWait(driver, 20).until(lambda d: d.execute_script("return document.body.dataset.ready") == "true")


def page_rows(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#file-rows tr')).map(function (tr) {
          var row = {};
          tr.querySelectorAll('td').forEach(function (td) { row[td.dataset.key] = td.textContent; });
          return row;
        });""")


def page_paths(driver):
    return [row["path"] for row in page_rows(driver)]


def shown_count(driver):
    return int(driver.find_element(By.ID, "row-count").get_attribute("data-shown"))


def page_counts(driver, name):
    return driver.execute_script("""
        var out = {};
        document.querySelectorAll('#counts-' + arguments[0] + ' tbody tr').forEach(function (tr) {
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
    want = text.lower()
    # The filter runs shortly after typing stops.
    WebDriverWait(driver, 5).until(lambda d: d.execute_script(
        "return document.getElementById('row-count').textContent !== '' && "
        "document.getElementById('text-filter').value.toLowerCase() === arguments[0]", want))
    driver.execute_script("return new Promise(function (r) { setTimeout(r, 300); })")


def set_verdict_filter(driver, verdict):
    Select(driver.find_element(By.ID, "verdict-filter")).select_by_value(verdict)


def set_page_size(driver, size):
    Select(driver.find_element(By.ID, "page-size")).select_by_visible_text(str(size))


def sort_by(driver, key):
    driver.find_element(By.CSS_SELECTOR, '#file-head button[data-key="%s"]' % key).click()


def open_detail(driver, path):
    for button in driver.find_elements(By.CSS_SELECTOR, "#file-rows .path-button"):
        if button.text == path or button.get_attribute("textContent") == path:
            button.click()
            break
    else:
        raise AssertionError("no row for " + path)
    WebDriverWait(driver, 5).until(lambda d: d.find_element(By.ID, "detail").is_displayed())


def assert_no_dialog(driver):
    with pytest.raises(NoAlertPresentException):
        driver.switch_to.alert.text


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
    b("fixed-wrong-magic.bin", *fixed, "--wrong-magic", "--body-size", "100")
    b("fixed-wrong-product.bin", *fixed, "--wrong-product", "--body-size", "100")
    b("fixed-unbalanced.bin", *fixed, "--unbalanced", "--body-size", "3000")
    (tree / "too-short.bin").write_bytes(b"\x01\x02\x03")
    (tree / "empty.bin").write_bytes(b"")
    return str(tree)


@pytest.fixture(scope="module")
def every_kind(every_kind_tree, browser):
    files = described(every_kind_tree)
    page = write_report(every_kind_tree, "every-kind.html")
    return files, page


@pytest.fixture
def every_kind_page(every_kind, browser):
    files, page = every_kind
    open_page(browser, page)
    return files


# ---- counts and rows ---------------------------------------------------------------

def check_counts_and_rows(driver, files):
    assert page_totals(driver) == {
        "files": len(files),
        "ok": sum(f["status"] == 0 for f in files),
        "not ok": sum(f["status"] != 0 for f in files),
        "cannot be read": sum(f["status"] == -1 for f in files),
    }
    # Each file once under its whole verdict; each fault on its own.
    assert page_counts(driver, "verdict") == counts(files, lambda f: [", ".join(f["verdict"])])
    faults = {"bad format", "wrong product", "corrupt"}
    assert page_counts(driver, "flag") == counts(files, lambda f: [v for v in f["verdict"] if v in faults])
    assert page_counts(driver, "kind") == counts(files, lambda f: [f["kind"]])
    described_ok = [f for f in files if f["status"] != -1]
    assert page_counts(driver, "product") == counts(described_ok, lambda f: [product_code_label(f)])
    assert page_counts(driver, "version") == counts(described_ok, lambda f: [f["versionShort"]])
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
    files = described(name, cwd=parent)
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
    check_counts_and_rows(browser, files)


def test_a_missing_file_is_a_row_and_the_exit_status_says_so(tmp_path, browser):
    # The exit status is describe's; the page is written all the same.
    run = tool("report", str(tmp_path / "missing.bin"), "-o", str(tmp_path / "r.html"))
    assert run.returncode == 16
    open_page(browser, str(tmp_path / "r.html"))
    assert page_rows(browser) == [expected_row(f) for f in described(str(tmp_path / "missing.bin"))]


def test_the_page_goes_to_stdout_and_a_failed_write_exits_73(tmp_path):
    image = os.path.join(SAMPLES, "fixed-vanl.bin")
    run = tool("report", image, "-o", "-")
    assert run.returncode == 0
    assert run.stdout.startswith(b"<!DOCTYPE html>") and run.stdout.rstrip().endswith(b"</html>")
    assert image.encode() in run.stdout
    for target in (str(tmp_path / "no-such-dir" / "r.html"), "/dev/full"):
        run = tool("report", image, "-o", target)
        assert run.returncode == 73, target
        assert b"cannot write" in run.stderr or b"No such file" in run.stderr, target
    assert os.path.exists("/dev/full")


# ---- sorting, filtering, paging ----------------------------------------------------------

@pytest.mark.parametrize("key", ["path", "vendor", "verdict", "productCode", "versionShort"])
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


@pytest.mark.parametrize("verdict", ["ok", "not ok", "bad format", "wrong product", "corrupt", "cannot be read"])
def test_the_verdict_filter_keeps_the_files_with_that_verdict(every_kind_page, browser, verdict):
    files = every_kind_page
    set_page_size(browser, 500)
    set_verdict_filter(browser, verdict)
    if verdict == "not ok":
        want = [f for f in files if f["status"] != 0]
    else:
        want = [f for f in default_order(files) if verdict in f["verdict"]]
    assert want
    assert page_paths(browser) == [f["path"] for f in want]
    assert shown_count(browser) == len(want)


@pytest.mark.parametrize("text", ["vipe", "FILE SYSTEM", "Router", "cannot", "no-such-text"])
def test_the_text_filter_matches_any_column_ignoring_case(every_kind_page, browser, text):
    files = every_kind_page
    set_page_size(browser, 500)
    set_text_filter(browser, text)
    want = [f["path"] for f in default_order(files)
            if any(text.lower() in value.lower() for value in expected_row(f).values())]
    assert page_paths(browser) == want
    if not want:
        assert browser.find_element(By.ID, "row-count").text == "No file matches."


def test_verdict_and_text_filters_combine(every_kind_page, browser):
    files = every_kind_page
    set_verdict_filter(browser, "corrupt")
    set_text_filter(browser, "fixed")
    assert page_paths(browser) == [f["path"] for f in default_order(files)
                                   if "corrupt" in f["verdict"] and "fixed" in f["path"]]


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


# ---- section maps ----------------------------------------------------------------------

def block_geometry(driver, block):
    """The block's left edge and width in pixels inside its map, and the map's inner width."""
    return driver.execute_script("""
        var block = arguments[0], map = block.parentNode;
        var b = block.getBoundingClientRect(), m = map.getBoundingClientRect();
        return [b.left - m.left - map.clientLeft, b.width, map.clientWidth];""", block)


def test_the_section_map_shows_the_failed_section_at_its_offset(every_kind_page, browser):
    f = next(f for f in every_kind_page if f["path"].endswith("sectioned-corrupt-2.bin"))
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
    f = next(f for f in every_kind_page if f["path"].endswith(name))
    open_detail(browser, f["path"])
    blocks = browser.find_elements(By.CSS_SELECTOR, "#section-map .block:not(.unreached)")
    assert [b.get_attribute("class").split()[1] for b in blocks] == kinds
    for block, section in zip(blocks, f["sections"]):
        assert int(block.get_attribute("data-offset")) == section["offset"]
    assert f["stop"]["reason"] in browser.find_element(By.ID, "stop-label").text


@pytest.mark.parametrize("name, sum_text", [
    ("fixed-vanl.bin", "0x0000: zero"), ("fixed-unbalanced.bin", "0x0001: not zero")])
def test_a_fixed_header_map_shows_header_body_and_word_sum(every_kind_page, browser, name, sum_text):
    f = next(f for f in every_kind_page if f["path"].endswith(name))
    assert f["wordSum"] == int(sum_text[2:6], 16)
    open_detail(browser, f["path"])
    blocks = browser.find_elements(By.CSS_SELECTOR, "#fixed-map .block")
    assert [b.text.split(",")[0] for b in blocks] == ["header", "body"]
    assert int(blocks[1].get_attribute("data-end")) == os.path.getsize(f["path"])
    assert sum_text in browser.find_element(By.ID, "word-sum").text


def test_the_keyboard_sorts_opens_and_closes_a_detail(every_kind_page, browser):
    button = browser.find_element(By.CSS_SELECTOR, '#file-head button[data-key="path"]')
    button.send_keys(Keys.ENTER)
    first = browser.find_element(By.CSS_SELECTOR, "#file-rows .path-button")
    first_path = first.text
    assert first_path == sorted(f["path"] for f in every_kind_page)[0]
    first.send_keys(Keys.ENTER)
    assert browser.switch_to.active_element.get_attribute("id") == "detail-title"
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert not browser.find_element(By.ID, "detail").is_displayed()
    # Focus goes back to the row's button (the rows were drawn anew).
    assert browser.switch_to.active_element.text == first_path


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
    files = described(str(tree))
    page = write_report(str(tree), "hostile.html")
    return files, page


def assert_nothing_ran(driver):
    assert_no_dialog(driver)
    tags = set(driver.execute_script(
        "return Array.from(document.body.querySelectorAll('*')).map(function (e) { return e.localName; })"))
    assert tags <= PAGE_TAGS
    assert driver.execute_script("return document.scripts.length") == 3
    assert driver.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert driver.title == "Firmware image report"


def test_hostile_paths_and_texts_show_as_text_and_nothing_runs(hostile, browser):
    files, page = hostile
    raw = open(page, "rb").read()
    # The data cannot end its element: the page's own three scripts close, nothing else.
    assert raw.count(b"</script") == 3
    data = raw.split(b'id="report-data">')[1].split(b"</script")[0]
    assert b"<" not in data and b">" not in data and b"&" not in data
    open_page(browser, page)
    assert_nothing_ran(browser)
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
    set_text_filter(browser, "<IMG")
    assert page_paths(browser) == [f["path"] for f in default_order(files)
                                   if any("<img" in v.lower() for v in expected_row(f).values())]
    assert_nothing_ran(browser)
