#!/usr/bin/env python3
"""poll_volume.py: what the gateway writes on standard output per poll, at each log level.

Runs the gateway against a local mosquitto and platform-sim --broker, with load-terminals
units (every poll answered, or none with --silent cases), and counts the lines and bytes of
its standard output over a window of steady polling (after every unit's first poll),
against the polls the units answered in that window. Each configuration runs --runs times;
the figures are the median per poll with min and max.

    poll_volume.py --build-dir build --terminals 200 --window 20 --runs 3

Configurations: Server.RunMode DEBUG, INFO, NOTICE, PROD, ERROR, CRITICAL with the
"payload:" lines on and off (Server.PayloadLines), DEBUG with the cloud link's lines
(Nimbra.Debug), and PROD with silent units (every poll ends in the answer wait's timeout).
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support-python"))
from harness import (Children, Mosquitto, StreamCounter, find_binary, free_port,  # noqa: E402
                     gateway_config, start_platform, wait_port)

FIRST_POLL_S = 10  # the gateway's first poll comes 10 s after a unit connects
POLL_S = 10


class Answers(threading.Thread):
    """Sums load-terminals' "answers/s=" (or "ignored/s=") once-a-second figures."""

    def __init__(self, stream, key):
        super().__init__(daemon=True)
        self.stream, self.key, self.total, self.held = stream, key, 0, 0
        self.lock = threading.Lock()
        self.start()

    def run(self):
        for line in self.stream:
            if not line.startswith(b"t="):
                continue
            for item in line.split():
                with self.lock:
                    if item.startswith(self.key):
                        self.total += int(item[len(self.key):])
                    elif item.startswith(b"held="):
                        self.held = int(item[5:])

    def value(self):
        with self.lock:
            return self.total, self.held


def run_once(args, gateway_bin, terminals_bin, settings, silent):
    with tempfile.TemporaryDirectory() as tmp:
        children = Children(tmp)
        try:
            broker = Mosquitto(children, free_port())
            if not broker.start():
                sys.exit("poll_volume.py: mosquitto did not start")
            platform = start_platform(children, "pk", broker=f"127.0.0.1:{broker.port}")
            port = free_port()
            config = {"Server.Addr": "127.0.0.1", "Server.Port": port, "Server.Threads": 1,
                      "Nimbra.Server": platform.url,
                      "Nimbra.ProductKey": "pk", "Nimbra.DeviceCode": "gw"}
            config.update(settings)
            gateway_config(Path(tmp) / "config.toml", config)
            gw = children.spawn([gateway_bin], "gateway", stdout=subprocess.PIPE, cwd=tmp)
            out = StreamCounter(gw.stdout, b"\n")  # lines, and the bytes
            if not wait_port(port, 20, alive=lambda: gw.poll() is None):
                sys.exit("poll_volume.py: the gateway did not listen: "
                         + children.stderr_tail("gateway"))
            argv = [terminals_bin, "--addr", f"127.0.0.1:{port}", "--count",
                    str(args.terminals), "--seconds",
                    str(FIRST_POLL_S + 2 + args.window + 3)]
            if silent:
                argv.append("--silent")
            units = children.spawn(argv, "units", stdout=subprocess.PIPE)
            answers = Answers(units.stdout, b"ignored/s=" if silent else b"answers/s=")
            # Every unit connected and polled once (answered or timed out): steady from here.
            end = time.monotonic() + 20
            while answers.value()[1] < args.terminals and time.monotonic() < end:
                time.sleep(0.1)
            time.sleep(FIRST_POLL_S + 2 + (5 if silent else 0))
            lines0, bytes0 = out.totals()
            polls0, _ = answers.value()
            time.sleep(args.window)
            lines1, bytes1 = out.totals()
            polls1, _ = answers.value()
            polls = polls1 - polls0
            return polls, (lines1 - lines0) / max(polls, 1), (bytes1 - bytes0) / max(polls, 1)
        finally:
            children.stop_all()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--gateway")
    parser.add_argument("--load-terminals")
    parser.add_argument("--terminals", type=int, default=200)
    parser.add_argument("--window", type=int, default=20, help="seconds counted per run")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    gateway_bin = find_binary(args.gateway, args.build_dir, "ahu-gateway", "gateway")
    terminals_bin = find_binary(args.load_terminals, args.build_dir,
                                "tools/load-terminals/load-terminals", "load-terminals")

    cases = []
    for level in ("DEBUG", "INFO", "NOTICE", "PROD", "ERROR", "CRITICAL"):
        for lines in (True, False):
            cases.append((f"{level}, payload lines {'on' if lines else 'off'}",
                          {"Server.RunMode": level, "Server.PayloadLines": lines}, False))
    cases.append(("DEBUG with Nimbra.Debug, payload lines on",
                  {"Server.RunMode": "DEBUG", "Nimbra.Debug": True}, False))
    cases.append(("PROD, silent units (every poll times out), payload lines on",
                  {"Server.RunMode": "PROD"}, True))

    print(f"{args.terminals} terminals, {args.window} s counted per run, {args.runs} runs; "
          "per poll: median (min to max)")
    print("| configuration | lines per poll | bytes per poll | polls counted per run |")
    print("|---|---|---|---|")
    for name, settings, silent in cases:
        results = [run_once(args, gateway_bin, terminals_bin, settings, silent)
                   for _ in range(args.runs)]
        polls = [r[0] for r in results]
        per_line = [r[1] for r in results]
        per_byte = [r[2] for r in results]

        def fig(values, digits):
            return (f"{statistics.median(values):.{digits}f} "
                    f"({min(values):.{digits}f} to {max(values):.{digits}f})")
        print(f"| {name} | {fig(per_line, 2)} | {fig(per_byte, 0)} | "
              f"{int(statistics.median(polls))} |", flush=True)


if __name__ == "__main__":
    main()
