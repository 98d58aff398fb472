"""Benchmark of the HTML report over trees of many small images.

  7. `fwdesc report -r` against `fwdesc -r --json` over 100,000 images, runs
     interleaved, medians compared (goal: the report adds at most 20%), and
     the page's size (goal: at most 12 MB);
  8. the report over 1,000,000 images: its size (goal: at most 120 MB), and
     in headless Chromium, one run each, the time to open it (until its
     script has drawn the page; goal: at most 4 s) and to answer a filter
     by text, by path, by verdict and by product code (goal: at most 0.5 s
     each; the text filter waits 0.1 s for typing to stop, counted).

The trees (bench/small_tree.py; TREE_FOLDER/small-N, kept for the next run
and shared with the census's benchmark, which uses the million-file one)
hold copies of a few images made by `fwdesc build`, of every kind, about
one in eight of them not ok.

  /usr/bin/python3 bench/report_bench.py --tool build-bench/tool/fwdesc [--files N] [--big-files N]
      [--rounds N] [--tree-folder DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import small_tree  # noqa: E402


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
    size = os.path.getsize(page) / 1e6
    print("   -r --json %.3f s   -r --json --sections %.3f s   report %.3f s" % (d, s, r))
    print("   the report adds %+.0f%% (goal <= +20%%): %s" % (added * 100, "met" if added <= 0.20 else "MISSED"))
    print("   the page: %.1f MB (goal <= 12 MB): %s" % (size, "met" if size <= 12 else "MISSED"))
    return page


def count_files(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


def bench_browser(page, goal_open=4.0, goal_filter=0.5):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "report"))
    from headless_chromium import start_chromium
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver, profile = start_chromium("fwdesc-bench-chromium-")
    results = []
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

        def answer(name, act, undo):
            before = view()
            start = time.perf_counter()
            act()
            WebDriverWait(driver, 60, poll_frequency=0.005).until(lambda d: view() != before)
            results.append((name, time.perf_counter() - start, shown()))
            undo()
            WebDriverWait(driver, 60).until(lambda d: shown() == total)

        def clear_text():
            driver.find_element(By.ID, "text-filter").clear()
            driver.execute_script("document.getElementById('text-filter').dispatchEvent(new Event('input'))")

        def choose(select_id, value):
            return lambda: Select(driver.find_element(By.ID, select_id)).select_by_value(value)

        answer("text filter (corrupt)", lambda: driver.find_element(By.ID, "text-filter").send_keys("corrupt"), clear_text)
        answer("text filter (a path)", lambda: driver.find_element(By.ID, "text-filter").send_keys("image-00123"), clear_text)
        answer("verdict filter (ok)", choose("verdict-filter", "ok"), choose("verdict-filter", ""))
        product = driver.execute_script("return document.querySelectorAll('#product-filter option')[1].value")
        answer("product code filter", choose("product-filter", product), choose("product-filter", ""))
        start = time.perf_counter()
        driver.find_element(By.CSS_SELECTOR, '#file-head button[data-key="path"]').click()
        sort = time.perf_counter() - start
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("   in headless Chromium (%s rows)" % "{:,}".format(int(total)))
    print("   open %.2f s (goal <= %g s): %s" % (opened, goal_open, "met" if opened <= goal_open else "MISSED"))
    for name, seconds, rows in results:
        print("   %s %.2f s, %s rows (goal <= %g s): %s"
              % (name, seconds, "{:,}".format(int(rows)), goal_filter, "met" if seconds <= goal_filter else "MISSED"))
    print("   sort by path %.2f s" % sort)


def bench_big(tool, tree, scratch):
    page = os.path.join(scratch, "report-big.html")
    seconds = timed([tool, "report", "-r", tree, "-o", page], os.devnull)
    size = os.path.getsize(page) / 1e6
    print("\n8. fwdesc report -r over %s small images: %.1f s" % ("{:,}".format(count_files(tree)), seconds))
    print("   the page: %.1f MB (goal <= 120 MB): %s" % (size, "met" if size <= 120 else "MISSED"))
    bench_browser(page)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--big-files", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tree-folder", default="/dev/shm/fwdesc-bench",
                        help="where the trees are made and kept (default /dev/shm/fwdesc-bench)")
    parser.add_argument("--page", help="only open this report in the browser")
    args = parser.parse_args()
    if args.page:
        bench_browser(args.page)
        return 0
    tree_of = lambda files: small_tree.make_tree(args.tool, os.path.join(args.tree_folder, "small-%d" % files), files)
    scratch = tempfile.mkdtemp(prefix="fwdesc-report-bench-")
    try:
        bench_writing(args.tool, tree_of(args.files), scratch, args.rounds)
        bench_big(args.tool, tree_of(args.big_files), scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
