#!/usr/bin/python3
"""Keeps pages of posctl's live view open for make bench: opens URL in COUNT instances of
Debian's chromium, headless, one page each, so that every page is in front and draws (a
browser's tabs behind the one in front draw nothing), waits until every page follows the
stream, prints "pages open", and keeps them drawing until SIGTERM. At the end it prints how
many snapshots a second each page drew and the CPU the browsers used meanwhile (every process
of theirs).

Usage: bench/view-pages.py URL COUNT LOG_DIR
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import cdp  # noqa: E402

stopping = False
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of a process and of every process below it, in seconds."""
    total = 0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total = int(fields[11]) + int(fields[12])
        children = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += f.read().split()
    except OSError:
        return 0.0
    return total / TICKS + sum(cpu_seconds(int(c)) for c in children)


def stop(*_):
    global stopping
    stopping = True


def main():
    url, count, logs = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    signal.signal(signal.SIGTERM, stop)
    browsers = []
    try:
        pages = []
        for n in range(count):
            browsers.append(cdp.Chromium(os.path.join(logs, f"view-pages-chromium-{n + 1}.log")))
            # Only what the bench reads: with the Network domain on, every snapshot of the
            # stream would also be sent to this script, a cost no user's browser has.
            page = browsers[-1].new_page(domains=("Runtime", "Page"))
            page.call("Page.navigate", url=url)
            pages.append(page)
        for page in pages:
            if not page.wait_for("window.arenaView && window.arenaView.version > 1", 60):
                sys.exit("view-pages: a page never drew a snapshot")
        first = [page.evaluate("window.arenaView.shown") for page in pages]
        cpu_before = sum(cpu_seconds(b.process.pid) for b in browsers)
        start = time.monotonic()
        print("pages open", flush=True)
        while not stopping:
            for page in pages:
                page.pump(0.1)
        seconds = time.monotonic() - start
        cpu = sum(cpu_seconds(b.process.pid) for b in browsers) - cpu_before
        last = [page.evaluate("window.arenaView.shown") for page in pages]
        rates = ", ".join(f"{(b - a) / seconds:.1f}" for a, b in zip(first, last))
        print(f"snapshots drawn per second, each page: {rates}", flush=True)
        print(f"CPU of the browsers, % of a core: {100 * cpu / seconds:.0f}", flush=True)
    finally:
        for browser in browsers:
            browser.close()


if __name__ == "__main__":
    main()
