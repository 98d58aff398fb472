"""Benchmark of the HTML report over a tree of many small images.

  7. `fwdesc report -r` against `fwdesc -r --json` over the same tree, runs
     interleaved, medians compared (goal: the report adds at most 20%);
  8. that report in headless Chromium: time to open it (until its script
     has drawn the page) and to answer a text filter and a verdict filter
     (goal: within 2 s each).

The tree holds copies of a few images made by `fwdesc build`, of every
kind, about one in eight of them not ok.

  /usr/bin/python3 bench/report_bench.py --tool build-bench/tool/fwdesc [--files N] [--rounds N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def build(tool, path, *args):
    subprocess.run([tool, "build", *args, "-o", path], check=True)


def make_tree(tool, root, files):
    templates = os.path.join(root, "templates")
    os.makedirs(templates)
    image_recipes = [
        ("named.bin", ["named", "kevro-abc-de.346-21.TUV9/"]),
        ("named-crypto.bin", ["named", "kevro-alpha-bet.345-67.QR8/"]),
        ("sectioned.bin", ["sectioned", "-s", "RTOS:0x02010000:300", "-s", "File System:1:200",
                           "-s", "SystemOS:1:100"]),
        ("sectioned-boot.bin", ["sectioned", "-s", "Boot:0x00030002:200", "-s", "SystemOS:1:200"]),
        ("fixed-vanl.bin", ["fixed", "--version", "2.1.30", "--vendor", "Bench Vendor",
                            "--product", "Bench Switch", "--body-size", "200"]),
        ("fixed-vipe.bin", ["fixed", "--product-code", "VIPE", "--version", "3.0", "--body-size", "100"]),
        ("named-2.bin", ["named", "kevro-xyz-q.351-2.AB1/"]),
        # not ok
        ("sectioned-corrupt.bin", ["sectioned", "-s", "RTOS:1:300", "-s", "File System:1:200",
                                   "-s", "SystemOS:1:100", "--corrupt-section", "2"]),
    ]
    images = []
    for name, args in image_recipes:
        path = os.path.join(templates, name)
        build(tool, path, *args)
        with open(path, "rb") as f:
            images.append(f.read())
    tree = os.path.join(root, "tree")
    per_dir = 1000
    for i in range(files):
        directory = os.path.join(tree, "d%03d" % (i // per_dir))
        if i % per_dir == 0:
            os.makedirs(directory)
        with open(os.path.join(directory, "image-%06d.bin" % i), "wb") as f:
            f.write(images[i % len(images)])
    return tree


def timed(command, stdout):
    start = time.perf_counter()
    with open(stdout, "wb") as out:
        subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def bench_writing(tool, tree, scratch, rounds):
    page = os.path.join(scratch, "report.html")
    json_out = os.path.join(scratch, "describe.json")
    timed([tool, "-r", "--json", tree], json_out)  # warm the page cache
    describe, report, sections = [], [], []
    for _ in range(rounds):
        describe.append(timed([tool, "-r", "--json", tree], json_out))
        report.append(timed([tool, "report", "-r", tree, "-o", page], os.devnull))
        sections.append(timed([tool, "-r", "--json", "--sections", tree], json_out))
    d, r, s = statistics.median(describe), statistics.median(report), statistics.median(sections)
    added = r / d - 1
    print("\n7. fwdesc report -r over %s small images, against fwdesc -r --json (median of %d)"
          % ("{:,}".format(count_files(tree)), rounds))
    print("   -r --json %.3f s   -r --json --sections %.3f s   report %.3f s (%.1f MB)"
          % (d, s, r, os.path.getsize(page) / 1e6))
    print("   the report adds %+.0f%% (goal <= +20%%): %s" % (added * 100, "met" if added <= 0.20 else "MISSED"))
    return page


def count_files(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


def bench_browser(page):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "report"))
    from headless_chromium import start_chromium
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver, profile = start_chromium("fwdesc-bench-chromium-")
    try:
        ready = lambda d: d.execute_script("return document.body && document.body.dataset.ready") == "true"
        start = time.perf_counter()
        driver.get("file://" + os.path.abspath(page))
        WebDriverWait(driver, 120, poll_frequency=0.01).until(ready)
        opened = time.perf_counter() - start
        shown = lambda: driver.find_element(By.ID, "row-count").get_attribute("data-shown")
        total = shown()

        # What the table shows: its count line and its first row.
        view = lambda: driver.execute_script(
            "var first = document.querySelector('#file-rows tr');"
            "return document.getElementById('row-count').textContent + '|' + (first ? first.dataset.index : '')")

        def answer(act):
            before = view()
            start = time.perf_counter()
            act()
            WebDriverWait(driver, 60, poll_frequency=0.005).until(lambda d: view() != before)
            return time.perf_counter() - start

        text = answer(lambda: driver.find_element(By.ID, "text-filter").send_keys("corrupt"))
        text_rows = shown()
        driver.find_element(By.ID, "text-filter").clear()
        driver.execute_script("document.getElementById('text-filter').dispatchEvent(new Event('input'))")
        WebDriverWait(driver, 60).until(lambda d: shown() == total)
        verdict = answer(lambda: Select(driver.find_element(By.ID, "verdict-filter")).select_by_value("ok"))
        verdict_rows = shown()
        Select(driver.find_element(By.ID, "verdict-filter")).select_by_value("")
        WebDriverWait(driver, 60).until(lambda d: shown() == total)
        sort = answer(lambda: driver.find_element(By.CSS_SELECTOR, '#file-head button[data-key="path"]').click())
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("\n8. that report in headless Chromium (%s rows)" % "{:,}".format(int(total)))
    print("   open %.2f s (goal <= 2 s): %s" % (opened, "met" if opened <= 2 else "MISSED"))
    print("   text filter %.2f s, %s rows (goal <= 2 s): %s"
          % (text, "{:,}".format(int(text_rows)), "met" if text <= 2 else "MISSED"))
    print("   verdict filter %.2f s, %s rows (goal <= 2 s): %s"
          % (verdict, "{:,}".format(int(verdict_rows)), "met" if verdict <= 2 else "MISSED"))
    print("   sort by path %.2f s" % sort)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--page", help="only open this report in the browser")
    args = parser.parse_args()
    if args.page:
        bench_browser(args.page)
        return 0
    scratch = tempfile.mkdtemp(prefix="fwdesc-report-bench-", dir=args.dir)
    try:
        tree = make_tree(args.tool, scratch, args.files)
        page = bench_writing(args.tool, tree, scratch, args.rounds)
        bench_browser(page)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
