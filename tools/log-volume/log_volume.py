#!/usr/bin/env python3
"""log_volume.py: the gateway log's bytes per hour with terminals whose units never answer,
with Server.RepeatedErrors off (every failure in full, as by default) and "collapse".

Runs, all on loopback: a local mosquitto as the broker, platform-sim --broker as the
platform's device API, the real gateway at the production log level (PROD: warnings and
above) and its real durations (the first poll 10 s after a connection, then every 10 s, 5 s
for an answer), and N silent terminals (load-terminals --silent: each registers and then
answers nothing, so every poll ends in "接收指令超时"). The gateway's standard output is drained
here and its bytes counted as they come.

Each run measures the steady rate over --window seconds that begin --settle seconds after
the terminals started connecting: by then every terminal has had its first failure and,
collapsed, its first summary. The rate is given as bytes per hour; the bytes written
before the window (the first failures, each in full) are given beside. The runs alternate
between the two settings, --runs of each.

    log_volume.py --build-dir build --terminals 19000 --window 180 --runs 3

Prints each run, then per setting the median bytes per hour with min and max, and the
ratio; the last line is "log-volume: {JSON}".
"""
import argparse
import json
import math
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support-python"))
from harness import (Children, Mosquitto, find_binary, free_port,  # noqa: E402
                     gateway_config, start_platform, wait_port)


class ByteCounter(threading.Thread):
    """Drains a child's output, counting its bytes and the records of a few kinds."""

    MARKS = {"full": "[ERRO] 接收指令超时\n".encode(), "summary": b" repeated ",
             "ended": b" ended: answered again"}

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.bytes, self.lock = stream, 0, threading.Lock()
        self.counts = {k: 0 for k in self.MARKS}
        self.start()

    def run(self):
        while True:
            chunk = self.stream.read1(1 << 20)
            if not chunk:
                return
            with self.lock:
                self.bytes += len(chunk)
                for kind, mark in self.MARKS.items():
                    self.counts[kind] += chunk.count(mark)

    def value(self):
        with self.lock:
            return self.bytes, dict(self.counts)


def one_run(args, collapse, workdir):
    children = Children(workdir)
    try:
        gateway = find_binary(args.gateway, args.build_dir, "ahu-gateway", "gateway")
        terminals = find_binary(args.load_terminals, args.build_dir,
                                "tools/load-terminals/load-terminals", "load-terminals")
        mqtt_port = free_port()
        if not Mosquitto(children, mqtt_port).start():
            sys.exit("log-volume: mosquitto did not start")
        platform = start_platform(children, "bench", broker=f"127.0.0.1:{mqtt_port}")
        gw_port = free_port()
        settings = {
            "Server.RunMode": "PROD", "Server.Addr": "127.0.0.1", "Server.Port": gw_port,
            "Nimbra.Server": platform.url, "Nimbra.ProductKey": "bench",
            "Nimbra.DeviceCode": "bench-gw", "Nimbra.Debug": False,
        }
        if collapse:
            settings["Server.RepeatedErrors"] = "collapse"
        gateway_config(Path(workdir) / "config.toml", settings)
        gw = children.spawn([gateway, "--config-dir", str(workdir)], "gateway",
                            stdout=subprocess.PIPE, cwd=workdir)
        out = ByteCounter(gw.stdout)
        if not wait_port(gw_port):
            sys.exit(f"log-volume: the gateway did not start: {children.stderr_tail('gateway')}")
        time.sleep(1.0)

        n = args.terminals
        procs = max(1, math.ceil(n / args.per_process))
        start = time.monotonic()
        for i in range(procs):
            count = n // procs + (1 if i < n % procs else 0)
            rate = max(1, math.ceil(count / args.connect_seconds))
            children.spawn([terminals, "--addr", f"127.0.0.1:{gw_port}", "--count", str(count),
                            "--first-id", str(1 + i * args.per_process), "--rate", str(rate),
                            "--sources", "16", "--silent"], f"terminals-{i}")
        time.sleep(max(0.0, args.settle - (time.monotonic() - start)))
        if gw.poll() is not None:
            sys.exit(f"log-volume: the gateway ended: {children.stderr_tail('gateway')}")
        b0, c0 = out.value()
        t0 = time.monotonic()
        time.sleep(args.window)
        b1, c1 = out.value()
        t1 = time.monotonic()
        if gw.poll() is not None:
            sys.exit(f"log-volume: the gateway ended: {children.stderr_tail('gateway')}")
        rate = (b1 - b0) / (t1 - t0)
        return {
            "setting": "collapse" if collapse else "off",
            "bytes_per_hour": round(rate * 3600),
            "bytes_before_window": b0,
            "window_s": round(t1 - t0, 1),
            "records_in_window": {k: c1[k] - c0[k] for k in c1},
        }
    finally:
        children.stop_all()


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def human(n):
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if abs(n) < 1000 or unit == "TB":
            return f"{n:.1f} {unit}" if unit != "B" else f"{n:.0f} B"
        n /= 1000
    return str(n)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--terminals", type=int, default=19000)
    p.add_argument("--window", type=float, default=180.0, help="seconds measured (default 180)")
    p.add_argument("--settle", type=float, default=100.0,
                   help="seconds from the first connection to the window (default 100)")
    p.add_argument("--connect-seconds", type=float, default=20.0)
    p.add_argument("--per-process", type=int, default=10000)
    p.add_argument("--runs", type=int, default=3, help="runs of each setting (default 3)")
    p.add_argument("--build-dir", default=str(HERE.parent.parent / "build"))
    p.add_argument("--gateway")
    p.add_argument("--load-terminals", dest="load_terminals")
    args = p.parse_args()

    runs = []
    for i in range(args.runs):
        for collapse in (False, True):
            with tempfile.TemporaryDirectory(prefix="log-volume-") as workdir:
                r = one_run(args, collapse, workdir)
            runs.append(r)
            print(f"run {i + 1} {r['setting']:>8}: {human(r['bytes_per_hour'])}/hour, "
                  f"{human(r['bytes_before_window'])} before the window, "
                  f"records in the window {r['records_in_window']}", flush=True)
    result = {"terminals": args.terminals, "window_s": args.window, "runs": runs}
    for setting in ("off", "collapse"):
        rates = [r["bytes_per_hour"] for r in runs if r["setting"] == setting]
        before = [r["bytes_before_window"] for r in runs if r["setting"] == setting]
        result[setting] = {"bytes_per_hour": summary(rates), "bytes_before_window": summary(before)}
        s = result[setting]["bytes_per_hour"]
        print(f"{setting:>8}: {human(s['median'])}/hour (min {human(s['min'])}, "
              f"max {human(s['max'])}), median of {len(rates)}")
    off = result["off"]["bytes_per_hour"]["median"]
    on = result["collapse"]["bytes_per_hour"]["median"]
    if on > 0:
        result["ratio_off_to_collapse"] = round(off / on, 1)
        print(f"   ratio: {off / on:.1f} times fewer bytes collapsed")
    print("log-volume: " + json.dumps(result))


if __name__ == "__main__":
    main()
