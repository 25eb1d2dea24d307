#!/usr/bin/python3
"""The browser interface over a daemon holding many torrents, in Debian's chromium.

For each list size, starts the daemon with that many paused torrents (bench/rpc.py's), opens
the page and reports: the time from asking for the page until the whole list is counted and
its first rows are drawn, the scripting time and bytes of one refresh (averaged over several),
and the page's JavaScript heap.

    /usr/bin/python3 bench/web.py --build-dir build-release [--torrents 1000,10000]
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))
from browser import Browser  # noqa: E402
from rpc import daemon_with_torrents  # noqa: E402

REFRESH_SECONDS = 2  # the page's refresh interval
REFRESHES = 5  # averaged over
LIST_TIMEOUT_MS = 120_000

RPC_BYTES = """(() => performance.getEntriesByType("resource")
  .filter((entry) => entry.name.endsWith("/quenlit/rpc"))
  .reduce((sum, entry) => sum + entry.transferSize, 0))()"""


def measure(build_dir: Path, count: int) -> dict:
    with daemon_with_torrents(build_dir, count) as (port, _):
        page = Browser()
        try:
            began = time.perf_counter()
            page.goto(url=f"http://127.0.0.1:{port}/quenlit/web/")
            page.waitForText(selector='#filters [data-filter="all"] .count', pattern=f"^{count}$",
                             timeout=LIST_TIMEOUT_MS)
            page.waitForVisible(selector=".row", timeout=LIST_TIMEOUT_MS)
            first_list = time.perf_counter() - began
            # Settle past the first refreshes, then count a few.
            time.sleep(2 * REFRESH_SECONDS)
            page.metrics()
            time.sleep(REFRESH_SECONDS)
            before, bytes_before = page.metrics(), page.evaluate(expression=RPC_BYTES)
            time.sleep(REFRESHES * REFRESH_SECONDS)
            after, bytes_after = page.metrics(), page.evaluate(expression=RPC_BYTES)
            return {
                "first list (s)": first_list,
                "script per refresh (ms)": (after["ScriptDuration"] - before["ScriptDuration"]) * 1000 / REFRESHES,
                "bytes per refresh": (bytes_after - bytes_before) / REFRESHES,
                "JS heap (MiB)": after["JSHeapUsedSize"] / 2**20,
                "rows in the page": page.evaluate(expression="document.querySelectorAll('.row').length"),
            }
        finally:
            page.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--torrents", default="1000,10000", help="comma-separated list sizes")
    args = parser.parse_args()
    results = {int(n): measure(Path(args.build_dir), int(n)) for n in args.torrents.split(",")}
    names = list(next(iter(results.values())))
    print(f"cores: {os.cpu_count()}, refreshes averaged: {REFRESHES}")
    print(f"| {'torrents':>8} | " + " | ".join(names) + " |")
    print("|---:|" + "---:|" * len(names))
    for count, values in results.items():
        print(f"| {count:>8} | " + " | ".join(f"{values[name]:.2f}" if isinstance(values[name], float)
                                             else str(values[name]) for name in names) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
