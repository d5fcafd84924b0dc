#!/usr/bin/env python3
"""page_bench: the status page's first draw and refresh in headless Chromium.

Serves a status endpoint with --units units (status-bench --serve: 4 % of them offline,
1 % failing, the poll rate of that many units) and, as the floor in the same run, one with
no unit at all; opens the page in a fresh headless Chromium for each and reads, through the
DevTools protocol on a pipe, the times the page notes itself (window.ahuTimings): the first
draw, from the start of the navigation to the frame that shows the first list, and each
refresh, from its first request to the frame that shows it (the page refreshes every
--refresh-ms here). Prints every run and the medians of --runs runs with min and max.

    page_bench.py --build-dir build [--units 10000] [--runs 3] [--refreshes 5]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


class Endpoint:
    """status-bench --serve N, until closed."""

    def __init__(self, binary, units):
        self.proc = subprocess.Popen([binary, "--serve", str(units)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            sys.exit(f"page_bench: status-bench --serve said {line!r}")
        self.port = int(line[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Chromium:
    """Headless Chromium on `url`, driven through --remote-debugging-pipe (fd 3 in, 4 out:
    JSON messages ended by a NUL byte)."""

    def __init__(self, binary, url):
        self.profile = tempfile.mkdtemp(prefix="page-bench-")
        to_chromium_r, self.to_chromium = os.pipe()
        self.from_chromium, from_chromium_w = os.pipe()

        def fds():
            os.dup2(to_chromium_r, 3)
            os.dup2(from_chromium_w, 4)

        argv = [binary, "--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--user-data-dir=" + self.profile, "--window-size=1280,900",
                "--remote-debugging-pipe", url]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(argv, pass_fds=(3, 4), preexec_fn=fds,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chromium_r)
        os.close(from_chromium_w)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_chromium, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_chromium, 65536)
                if not chunk:
                    sys.exit("page_bench: chromium closed its pipe")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    sys.exit(f"page_bench: {method}: {reply['error']}")
                return reply["result"]

    def page_session(self):
        for _ in range(100):
            pages = [t for t in self.call("Target.getTargets")["targetInfos"]
                     if t["type"] == "page"]
            if pages:
                return self.call("Target.attachToTarget",
                                 {"targetId": pages[0]["targetId"], "flatten": True})["sessionId"]
            time.sleep(0.05)
        sys.exit("page_bench: no page")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.to_chromium)
        os.close(self.from_chromium)
        shutil.rmtree(self.profile, ignore_errors=True)


def measure(chromium_bin, port, refresh_ms, refreshes):
    """One fresh Chromium on the page: (first draw ms, [refresh ms, ...])."""
    chromium = Chromium(chromium_bin, f"http://127.0.0.1:{port}/#refresh={refresh_ms}")
    try:
        session = chromium.page_session()
        deadline = time.monotonic() + 60 + refreshes * refresh_ms / 1000
        while time.monotonic() < deadline:
            result = chromium.call("Runtime.evaluate",
                                   {"expression": "JSON.stringify(window.ahuTimings || null)",
                                    "returnByValue": True}, session)
            timings = json.loads(result["result"].get("value") or "null")
            if timings and timings["firstDraw"] is not None and \
                    len(timings["refreshes"]) >= refreshes:
                return timings["firstDraw"], timings["refreshes"][:refreshes]
            time.sleep(0.2)
        sys.exit("page_bench: the page did not draw in time")
    finally:
        chromium.close()


def summary(values):
    median = statistics.median(values)
    return f"median {median:8.1f} ms  (min {min(values):.1f}, max {max(values):.1f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--units", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--refreshes", type=int, default=5)
    parser.add_argument("--refresh-ms", type=int, default=1000)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    args = parser.parse_args()
    bench = os.path.join(args.build_dir, "tools", "status-bench", "status-bench")

    print(f"page_bench: the status page at {args.units} units and at 0 (the floor), "
          f"{args.runs} runs, {args.refreshes} refreshes each, every {args.refresh_ms} ms")
    figures = {}
    for units in (args.units, 0):
        endpoint = Endpoint(bench, units)
        try:
            first, refresh = [], []
            for run in range(args.runs):
                f, r = measure(args.chromium, endpoint.port, args.refresh_ms, args.refreshes)
                first.append(f)
                refresh.append(statistics.median(r))
                print(f"  {units:6d} units, run {run + 1}: first draw {f:7.1f} ms, "
                      f"refreshes {' '.join(f'{x:.1f}' for x in r)} ms")
            figures[units] = (first, refresh)
        finally:
            endpoint.close()
    for units, (first, refresh) in figures.items():
        label = f"{units} units" + (" (the floor)" if units == 0 else "")
        print(f"{label}:")
        print(f"  first draw                     {summary(first)}")
        print(f"  refresh (median of each run)   {summary(refresh)}")


if __name__ == "__main__":
    main()
