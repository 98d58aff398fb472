"""Headless Chromium for the report's browser tests, the Python suite's
agreement test and the report's benchmark.

Debian's chromium and chromedriver (found on PATH), a fresh profile, and
no background networking: this machine's network is closed. Chromium
will not start as root without --no-sandbox, which is passed only then.
The browser is none of the project's: it runs without the sanitizers'
runtimes that may be preloaded into the tests' interpreter.
"""

import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def start_chromium(profile_prefix):
    """Returns (driver, profile directory); quit the one, remove the other."""
    profile = tempfile.mkdtemp(prefix=profile_prefix)
    options = webdriver.ChromeOptions()
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--window-size=1400,1000", "--user-data-dir=" + profile):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver", env=env),
                              options=options)
    return driver, profile
