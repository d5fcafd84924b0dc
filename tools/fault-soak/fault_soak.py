#!/usr/bin/env python3
"""fault-soak: status reports through broker outages, counted one by one.

Runs, all on loopback: a local mosquitto as the platform's broker, platform-sim --broker
as the platform's device API handing out that mosquitto, the real gateway binary, N
simulated terminals (load-terminals, each putting its answer number into register 35,
which the report carries as "air_quality") and a subscriber (mosquitto_sub, QoS 1, a
session that outlives its connections) standing for the platform. On a schedule the
broker is killed (SIGKILL) and started again, ended cleanly (SIGTERM) and started again,
or frozen (SIGSTOP) and let go (SIGCONT); the gateway can be killed and started again
too. Every answer a terminal gave is then looked for among the "payload:" lines of the
gateway (decoded) and among the messages the subscriber received.

Timeline: the terminals start connecting at t=0 and are first polled 10 s after their
connection; the faults follow the schedule (times from t=0); at --duration the terminals
stop, the run waits until the subscriber has been quiet for --quiet seconds with the
gateway's session up (at most --drain seconds), and prints a report; its last line is
"fault-soak: {JSON}". Exit status 0 when the run completed (1 when a program ended on
its own or the run could not finish; 3 with --expect-no-loss and a report lost that the
gateway had decoded, or any report when the gateway is never killed).

    fault_soak.py --terminals 1000 --duration 600 --build-dir build
    fault_soak.py --terminals 1000 --duration 600 --schedule kill@40:10,stop@100:20
    fault_soak.py --kill-gateway-every 120 --gateway-config Nimbra.StoreDir={dir}/store

A schedule is a comma-separated list of WHAT@AT:FOR: the fault WHAT at AT seconds, for
FOR seconds. WHAT: kill (the broker gets SIGKILL and is started again after FOR), term
(SIGTERM, then started again), stop (SIGSTOP, then SIGCONT), gwkill (the gateway gets
SIGKILL and is started again with the same configuration after FOR), gwterm (the same
with SIGTERM). Without --schedule the broker faults of --pattern follow one another every
--every seconds from --first-fault on, none later than --tail seconds before the end.
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support-python"))
from harness import (Children, LineReader, Mosquitto, find_binary, gateway_config,  # noqa: E402
                     listening, parse_setting, rss_kb, start_platform, steady_port)

POLL = 10.0  # the gateway polls every terminal every 10 s, the first time 10 s after it connects
SEQUENCE_REGISTER = 35  # decoded as "air_quality"
SUBSCRIBER_ID = "fault-soak-subscriber"
PROBE = b"fault-soak probe"

SUB_DEVICE = re.compile(rb'"subDeviceId":"([^"]*)"')
SEQUENCE = re.compile(rb'"air_quality":(\d+)')
ACTION = re.compile(rb'^\{"action":"(\w+)"')
LEVEL = re.compile(rb"\[(WARN|ERRO|CRIT)\] (.*)")

BROKER_FAULTS = ("kill", "term", "stop")
GATEWAY_FAULTS = ("gwkill", "gwterm")


@dataclass
class Fault:
    what: str
    at: float
    span: float
    # Filled as it happens (times from t=0).
    began: float = None
    ended: float = None  # broker accepting again, SIGCONT sent, or the gateway started again
    notes: list = field(default_factory=list)

    @property
    def target(self):
        return "gateway" if self.what in GATEWAY_FAULTS else "broker"

    def text(self):
        return f"{self.what}@{self.at:g}:{self.span:g}"


def parse_schedule(text):
    faults = []
    for item in filter(None, (part.strip() for part in text.split(","))):
        m = re.fullmatch(r"(\w+)@([\d.]+):([\d.]+)", item)
        if not m or m.group(1) not in BROKER_FAULTS + GATEWAY_FAULTS:
            raise ValueError(f"not a fault: {item!r} (WHAT@AT:FOR, WHAT one of "
                             f"{', '.join(BROKER_FAULTS + GATEWAY_FAULTS)})")
        faults.append(Fault(m.group(1), float(m.group(2)), float(m.group(3))))
    return sorted(faults, key=lambda f: f.at)


def default_schedule(a):
    pattern = [p.split(":") for p in a.pattern.split(",") if p]
    faults, at, i = [], a.first_fault, 0
    while pattern and at + float(pattern[i % len(pattern)][1]) <= a.duration - a.tail:
        what, span = pattern[i % len(pattern)]
        faults.append(Fault(what, at, float(span)))
        at += a.every
        i += 1
    if a.kill_gateway_every > 0:
        at = a.first_fault + a.kill_gateway_every / 2
        while at + a.gateway_down <= a.duration - a.tail:
            faults.append(Fault("gwkill", at, a.gateway_down))
            at += a.kill_gateway_every
    return sorted(faults, key=lambda f: f.at)


def check_schedule(faults, duration):
    for target in ("broker", "gateway"):
        mine = [f for f in faults if f.target == target]
        for one, two in zip(mine, mine[1:]):
            if one.at + one.span > two.at:
                raise ValueError(f"{one.text()} and {two.text()} overlap")
    for f in faults:
        if f.at + f.span > duration:
            raise ValueError(f"{f.text()} ends after the run (--duration {duration:g})")


class Soak:
    def __init__(self, args):
        self.a = args
        if args.work_dir:
            self.dir = Path(args.work_dir).resolve()
            self.dir.mkdir(parents=True, exist_ok=True)
        else:
            self.dir = Path(tempfile.mkdtemp(prefix="fault-soak-"))
        self.children = Children(self.dir)
        self.lock = threading.Lock()
        self.t0 = time.monotonic()  # set again when the terminals start
        self.started = False
        # The gateway: every start, and what its output says.
        self.gateways = []      # {"proc", "start", "end", "how", "status"}
        self.expected_exit = False
        self.session = []       # (t, "up" | "lost", text) from the cloud link's lines
        self.decoded = {}       # (sub-device, number) -> t of its first "payload:" line
        self.decoded_lines = 0
        self.levels = Counter()
        self.level_examples = []
        # The subscriber.
        self.received = Counter()   # (sub-device, number) -> messages
        self.first_received = {}    # (sub-device, number) -> t
        self.duplicate_times = []
        self.receive_times = []     # t of every devSend, in arrival order
        self.logins, self.logouts = [], []
        self.probes = 0
        self.other_messages = 0
        self.rss = []               # (t, kB)

    # ---- output of the children -------------------------------------------------------

    def now(self):
        return time.monotonic() - self.t0

    def log(self, text):
        with self.lock:
            print(f"[{self.now():7.1f}s] {text}", flush=True)

    def on_gateway_line(self, line, when):
        t = when - self.t0
        if line.startswith(b"payload:"):
            sid, number = SUB_DEVICE.search(line), SEQUENCE.search(line)
            if sid and number:
                key = (sid.group(1).decode(errors="replace"), int(number.group(1)))
                with self.lock:
                    self.decoded_lines += 1
                    self.decoded.setdefault(key, t)
            return
        if b"[NIMBRA-SDK]" in line:
            text = line.split(b"[NIMBRA-SDK]", 1)[1].decode(errors="replace").strip()
            if text.startswith("成功接入平台"):
                with self.lock:
                    self.session.append((t, "up", text))
                self.log("gateway: MQTT session up")
            elif text.startswith("与平台断开连接"):
                with self.lock:
                    self.session.append((t, "lost", text))
                self.log(f"gateway: lost the MQTT session: {text}")
            return
        m = LEVEL.search(line)
        if m:
            with self.lock:
                self.levels[m.group(1).decode()] += 1
                if len(self.level_examples) < 10:
                    text = m.group(0).decode(errors="replace")[:200]
                    self.level_examples.append(f"{t:.1f}s {text}")

    def on_subscriber_line(self, line, when):
        t = when - self.t0
        if line == PROBE:
            with self.lock:
                self.probes += 1
            return
        m = ACTION.match(line)
        action = m.group(1) if m else b""
        with self.lock:
            if action == b"devSend":
                sid, number = SUB_DEVICE.search(line), SEQUENCE.search(line)
                if sid and number:
                    key = (sid.group(1).decode(errors="replace"), int(number.group(1)))
                    self.received[key] += 1
                    if key in self.first_received:
                        self.duplicate_times.append(t)
                    else:
                        self.first_received[key] = t
                    self.receive_times.append(t)
                    return
            elif action == b"devLogin":
                self.logins.append(t)
                return
            elif action == b"devLogout":
                self.logouts.append(t)
                return
            self.other_messages += 1

    # ---- the programs -----------------------------------------------------------------

    def start_subscriber(self):
        self.subscriber = self.children.spawn(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker_port), "-t", "s", "-q", "1",
             "-c", "-i", SUBSCRIBER_ID], "subscriber", stdout=subprocess.PIPE)
        LineReader(self.subscriber.stdout, self.on_subscriber_line)
        self.wait_probe()

    def wait_probe(self, timeout=15.0):
        """Publishes a probe until the subscriber has it: the subscription is in place."""
        seen = self.probes
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker_port),
                            "-t", "s", "-q", "1", "-m", PROBE.decode()],
                           stderr=subprocess.DEVNULL, timeout=10)
            for _ in range(10):
                if self.probes > seen:
                    return
                time.sleep(0.05)
        sys.exit(f"fault-soak: the subscriber did not receive on the broker: "
                 f"{self.children.stderr_tail('subscriber')}")

    def start_gateway(self, wait=False):
        proc = self.children.spawn([self.gateway_bin, "--config-dir", str(self.dir)], "gateway",
                                   stdout=subprocess.PIPE, cwd=self.dir)
        with self.lock:
            self.gateways.append({"proc": proc, "start": self.now(), "end": None, "how": None,
                                  "status": None})
        copy = self.dir / "gateway.out" if self.a.keep else None
        LineReader(proc.stdout, self.on_gateway_line, copy)
        if not wait:
            return proc
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if proc.poll() is not None:
                sys.exit(f"fault-soak: the gateway ended with status {proc.returncode}: "
                         f"{self.children.stderr_tail('gateway')}")
            with self.lock:
                up = any(kind == "up" for _, kind, _ in self.session)
            if up and listening(self.gateway_port):
                return proc
            time.sleep(0.05)
        sys.exit("fault-soak: the gateway did not come up within 30 s (terminal port and MQTT "
                 f"session): {self.children.stderr_tail('gateway')}")

    def gateway(self):
        return self.gateways[-1]

    def end_gateway(self, sig, how):
        g = self.gateway()
        self.expected_exit = True
        if g["proc"].poll() is None:
            os.kill(g["proc"].pid, sig)
        g["status"] = g["proc"].wait()
        g["end"], g["how"] = self.now(), how
        self.expected_exit = False

    def start_terminals(self):
        a = self.a
        self.fleets = []
        procs = max(1, math.ceil(a.terminals / a.per_process))
        first = 1
        for i in range(procs):
            count = a.terminals // procs + (1 if i < a.terminals % procs else 0)
            rate = max(1, math.ceil(count / a.connect_seconds))
            argv = [self.terminals_bin, "--addr", f"127.0.0.1:{self.gateway_port}", "--count",
                    str(count), "--first-id", str(first), "--rate", str(rate), "--answer-delay-ms",
                    str(a.answer_delay_ms), "--sequence-register", str(SEQUENCE_REGISTER),
                    "--reconnect-ms", str(a.reconnect_ms)]
            if a.sources:
                argv += ["--sources", str(a.sources)]
            self.fleets.append(self.children.spawn(argv, f"terminals-{i}"))
            first += count

    def stop_terminals(self):
        """Stops the terminals; returns {sub-device: answers given} and the summed counts."""
        for p in self.fleets:
            p.send_signal(signal.SIGTERM)
        answered, totals = {}, Counter()
        for i, p in enumerate(self.fleets):
            p.wait(timeout=60)
            text = (self.dir / f"terminals-{i}.out").read_text()
            lines = [l for l in text.splitlines() if l.startswith("figures: ")]
            if not lines:
                raise RuntimeError(f"terminals-{i} printed no figures (status {p.returncode})")
            f = json.loads(lines[-1][len("figures: "):])
            for k in ("held", "answers", "connect_failures", "closed", "reconnects"):
                totals[k] += f[k]
            for n, count in enumerate(f["answered"]):
                answered[f"T{f['first_id'] + n:06d}"] = count
        return answered, totals

    def held(self):
        """Connections the terminals hold, from their last once-a-second lines."""
        total = 0
        for i in range(len(self.fleets)):
            try:
                with open(self.dir / f"terminals-{i}.out", "rb") as f:
                    f.seek(max(0, os.path.getsize(f.name) - 400))
                    m = re.findall(rb"held=(\d+)", f.read())
                total += int(m[-1]) if m else 0
            except OSError:
                pass
        return total

    def sample_memory(self):
        while not self.stopping.is_set():
            g = self.gateway()
            if g["proc"].poll() is None:
                kb = rss_kb(g["proc"].pid)
                if kb:
                    with self.lock:
                        self.rss.append((round(self.now(), 1), kb, len(self.gateways) - 1))
            self.stopping.wait(self.a.sample)

    # ---- faults -----------------------------------------------------------------------

    def begin(self, f):
        f.began = self.now()
        if f.what == "kill":
            self.broker.kill()
            self.log(f"broker killed (SIGKILL) for {f.span:g} s")
        elif f.what == "term":
            self.broker.term()
            self.log(f"broker ended (SIGTERM) for {f.span:g} s")
        elif f.what == "stop":
            self.broker.stop()
            self.log(f"broker stopped (SIGSTOP) for {f.span:g} s")
        elif f.what in GATEWAY_FAULTS:
            sig = signal.SIGKILL if f.what == "gwkill" else signal.SIGTERM
            self.end_gateway(sig, f.what)
            self.log(f"gateway {'killed (SIGKILL)' if f.what == 'gwkill' else 'ended (SIGTERM)'} "
                     f"for {f.span:g} s")

    def end(self, f):
        if f.what in ("kill", "term"):
            t = self.now()
            if not self.broker.start():
                raise RuntimeError("mosquitto did not start again: " +
                                   self.children.stderr_tail("mosquitto"))
            f.ended = self.now()
            self.log(f"broker started again, accepting after {f.ended - t:.2f} s")
        elif f.what == "stop":
            self.broker.cont()
            f.ended = self.now()
            self.log("broker let go (SIGCONT)")
        else:
            self.start_gateway()
            f.ended = self.now()
            self.log("gateway started again")

    def healthy(self, in_gateway_fault, in_broker_fault):
        """None while every program runs that should; else what ended."""
        if not in_broker_fault and not self.broker.alive():
            return f"mosquitto ended by itself: {self.children.stderr_tail('mosquitto', 600)}"
        g = self.gateway()
        if not in_gateway_fault and g["proc"].poll() is not None and not self.expected_exit:
            g["end"], g["how"], g["status"] = self.now(), "ended by itself", g["proc"].returncode
            return f"the gateway ended by itself with status {g['proc'].returncode}: " \
                   f"{self.children.stderr_tail('gateway', 600)}"
        for i, p in enumerate(self.fleets):
            if p.poll() is not None:
                return f"terminals-{i} ended with status {p.returncode}: " + \
                    self.children.stderr_tail(f"terminals-{i}")
        if self.subscriber.poll() is not None:
            return f"the subscriber ended with status {self.subscriber.returncode}"
        return None

    def run_schedule(self, faults):
        """Carries out the faults in time order; returns the reason if the run had to end."""
        actions = sorted([(f.at, 0, f) for f in faults] + [(f.at + f.span, 1, f) for f in faults],
                         key=lambda x: (x[0], x[1]))
        actions.append((self.a.duration, 2, None))
        gateway_down = broker_down = False
        next_status = 60.0
        for at, kind, f in actions:
            while self.now() < at:
                reason = self.healthy(gateway_down, broker_down)
                if reason:
                    return reason
                if self.now() >= next_status:
                    self.status_line()
                    next_status += 60.0
                time.sleep(min(0.2, max(0.0, at - self.now())))
            if f is None:
                return None
            if kind == 0:
                self.begin(f)
                gateway_down = gateway_down or f.target == "gateway"
                broker_down = broker_down or f.target == "broker"
            else:
                self.end(f)
                gateway_down = gateway_down and f.target != "gateway"
                broker_down = broker_down and f.target != "broker"
        return None

    def status_line(self):
        with self.lock:
            received, decoded = len(self.first_received), len(self.decoded)
            kb = self.rss[-1][1] if self.rss else 0
        self.log(f"terminals hold {self.held()}, reports decoded {decoded}, received {received}, "
                 f"gateway RSS {kb / 1024:.1f} MB")

    def session_up(self):
        with self.lock:
            return bool(self.session) and self.session[-1][1] == "up" and \
                self.session[-1][0] >= self.gateway()["start"]

    def drain(self, held):
        """Waits until the gateway's session is up and the subscriber has been quiet for
        --quiet seconds, and until a devLogout has come for each of the `held` terminals
        or --logout-wait seconds have passed (the gateway notices a closed terminal at its
        next poll, up to 10 s later)."""
        a = self.a
        end = time.monotonic() + a.drain
        while time.monotonic() < end:
            with self.lock:
                last = max([self.stopped_at] + self.receive_times[-1:] + self.logouts[-1:])
                logouts = sum(1 for t in self.logouts if t >= self.stopped_at)
            logged_out = logouts >= held or self.now() - self.stopped_at >= a.logout_wait
            if self.session_up() and self.now() - last >= a.quiet and logged_out:
                return True
            time.sleep(0.2)
        return False

    # ---- the run ----------------------------------------------------------------------

    def run(self, faults):
        a = self.a
        self.gateway_bin = find_binary(a.gateway, a.build_dir, "ahu-gateway", "gateway")
        self.terminals_bin = find_binary(a.load_terminals, a.build_dir,
                                         "tools/load-terminals/load-terminals", "load-terminals")

        # Broker with the subscriber's session, then the platform's device API.
        self.broker_port = steady_port()
        self.broker = Mosquitto(self.children, self.broker_port,
                                persistent_subscriber=SUBSCRIBER_ID, log=True)
        if not self.broker.prepare(self.start_subscriber) or not self.broker.start():
            sys.exit("fault-soak: mosquitto did not start: " +
                     self.children.stderr_tail("mosquitto"))
        self.wait_probe()
        platform = start_platform(self.children, "soak", broker=f"127.0.0.1:{self.broker_port}")

        # The gateway, with the extra keys given ("{dir}" is the working directory).
        self.gateway_port = steady_port()
        settings = {"Server.RunMode": a.log_level, "Server.Addr": "127.0.0.1",
                    "Server.Port": self.gateway_port,
                    "Nimbra.Server": platform.url, "Nimbra.ProductKey": "soak",
                    "Nimbra.DeviceCode": "soak-gw", "Nimbra.Debug": True}
        self.extra = {}
        for text in a.gateway_config:
            key, value = parse_setting(text)
            if isinstance(value, str):
                value = value.replace("{dir}", str(self.dir))
            self.extra[key] = value
        settings.update(self.extra)
        gateway_config(self.dir / "config.toml", settings)
        self.t0 = time.monotonic()
        self.start_gateway(wait=True)
        self.log(f"gateway pid {self.gateway()['proc'].pid} on port {self.gateway_port}, broker "
                 f"{self.broker_port}, files in {self.dir}")
        self.log("schedule: " + (", ".join(f.text() for f in faults) or "no faults"))

        # The terminals; t=0 from here on.
        self.stopping = threading.Event()
        self.t0 = time.monotonic()
        for g in self.gateways:
            g["start"] = 0.0
        with self.lock:
            self.session = [(0.0, kind, text) for _, kind, text in self.session]
        self.start_terminals()
        sampler = threading.Thread(target=self.sample_memory, daemon=True)
        sampler.start()
        self.log(f"{a.terminals} terminals connecting within {a.connect_seconds:g} s")

        reason = self.run_schedule(faults)
        self.stopped_at = self.now()
        self.log("terminals stopping" + (f" early: {reason}" if reason else ""))
        try:
            answered, totals = self.stop_terminals()
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            reason = reason or str(e)
            answered, totals = {}, Counter()
        drained = self.drain(totals["held"]) if not reason else False
        self.stopping.set()
        self.log("drained" if drained else "not drained")
        self.expected_exit = True
        self.children.stop_all()
        g = self.gateway()
        if g["end"] is None:
            g["end"], g["how"], g["status"] = self.now(), "stopped at the end", g["proc"].returncode
        return self.report(faults, answered, totals, reason, drained)

    # ---- figures ----------------------------------------------------------------------

    def report(self, faults, answered, totals, reason, drained):
        a = self.a
        decoded, received = self.decoded, self.received
        lost, lost_not_decoded = [], 0
        wrapped = any(n > 0xFFFF for n in answered.values())
        for sid, n in answered.items():
            for number in range(1, n + 1):
                key = (sid, number & 0xFFFF)
                if key not in received:
                    lost.append(key)
                    lost_not_decoded += key not in decoded
        answered_total = sum(answered.values())
        answered_keys = {(sid, n & 0xFFFF) for sid, count in answered.items()
                         for n in range(1, count + 1)}
        unexpected = sum(1 for key in received if key not in answered_keys)
        duplicated = sum(c - 1 for c in received.values() if c > 1)

        lost_times = [self.when_lost(key) for key in lost]
        events = [self.fault_figures(f, faults, lost_times) for f in faults]
        first_fault = faults[0].at if faults else math.inf
        before_faults = sum(1 for t in lost_times if t is not None and t < first_fault)
        unknown = sum(1 for t in lost_times if t is None)

        rss = self.memory_figures()
        reconnects = sorted(e["reconnected_after_s"] for e in events
                            if e.get("reconnected_after_s") is not None)
        out = {
            "completed": reason is None and drained, "reason": reason, "drained": drained,
            "terminals": a.terminals, "duration_s": a.duration,
            "schedule": ",".join(f.text() for f in faults),
            "gateway_config": self.extra,
            "answered": answered_total, "decoded": sum(1 for k in answered_keys if k in decoded),
            "decoded_lines": self.decoded_lines,
            "received": sum(1 for k in answered_keys if k in received),
            "received_messages": sum(received.values()),
            "lost": len(lost), "lost_not_decoded": lost_not_decoded,
            "lost_after_decode": len(lost) - lost_not_decoded,
            "lost_before_any_fault": before_faults, "lost_at_unknown_time": unknown,
            "duplicated": duplicated, "unexpected": unexpected, "numbers_wrapped": wrapped,
            "logins_received": len(self.logins), "logouts_received": len(self.logouts),
            "other_messages": self.other_messages,
            "terminals_figures": dict(totals),
            "reconnected_after_s": reconnects,
            "gateway_starts": [{"start_s": round(g["start"], 1),
                                "end_s": g["end"] and round(g["end"], 1),
                                "how": g["how"], "status": g["status"]} for g in self.gateways],
            "gateway_log": {"levels": dict(self.levels), "first": self.level_examples},
            "faults": events, "rss": rss,
        }
        self.print_report(out)
        return out

    def when_lost(self, key):
        """When a lost report was made: its "payload:" line, else a guess from the nearest
        report of the same terminal that was decoded (one poll every 10 s)."""
        if key in self.decoded:
            return self.decoded[key]
        sid, number = key
        for step in range(1, 50):
            for other, sign in ((number - step, 1), (number + step, -1)):
                if (sid, other) in self.decoded:
                    return self.decoded[(sid, other)] + sign * step * POLL
        return None

    def fault_figures(self, f, faults, lost_times):
        """What one fault did: when the gateway noticed, when its session was back, the
        reports made until then and when the last of them arrived, and the reports lost
        that were made from the fault's start until the next fault began."""
        later = [g.at for g in faults if g.at > f.at]
        until = later[0] if later else math.inf
        e = {"fault": f.text(), "began_s": f.began and round(f.began, 2),
             "ended_s": f.ended and round(f.ended, 2), "next_fault": bool(later)}
        if f.began is None:
            e["not_run"] = True
            return e
        ended = f.ended if f.ended is not None else f.began + f.span
        with self.lock:
            session = list(self.session)
            logins = [t for t in self.logins if ended <= t < until]
            duplicates = sum(1 for t in self.duplicate_times if f.began <= t < until)
        lost_line = next((t for t, kind, _ in session
                          if kind == "lost" and f.began <= t < until), None)
        up = next((t for t, kind, _ in session if kind == "up" and t >= (lost_line or ended)
                   and t < until), None)
        if f.target == "broker":
            e["session_lost_after_s"] = None if lost_line is None else round(lost_line - f.began, 2)
            if lost_line is not None and up is not None:
                e["reconnected_after_s"] = round(up - ended, 2)  # from the broker being back
            recovered = up if lost_line is not None and up is not None else ended
        else:
            e["session_up_after_s"] = None if up is None else round(up - ended, 2)
            e["logins_received"] = len(logins)
            if logins:
                e["logins_within_s"] = round(logins[-1] - ended, 2)
            recovered = up if up is not None else ended
        # The reports made until the session was back (or the next fault began): how many,
        # and when the last of them arrived.
        recovered = min(recovered, until)
        with self.lock:
            held = [k for k, t in self.decoded.items() if f.began <= t < recovered]
            arrived = [self.first_received[k] for k in held if k in self.first_received]
        e["reports_meanwhile"] = len(held)
        e["reports_meanwhile_received"] = len(arrived)
        if arrived:
            e["last_of_them_received_after_s"] = round(max(arrived) - ended, 2)
        e["lost"] = sum(1 for t in lost_times if t is not None and f.began <= t < until)
        e["duplicated"] = duplicates
        return e

    def memory_figures(self):
        """Resident memory over the run; start and min leave out the first seconds of each
        gateway process, before its terminals are back and polled."""
        with self.lock:
            samples = list(self.rss)
            starts = [g["start"] for g in self.gateways]
        if not samples:
            return {}
        settle = self.a.connect_seconds + POLL + 2
        warm = [s for s in samples if s[0] >= starts[s[2]] + settle] or samples
        peak = max(warm, key=lambda s: s[1])
        minutes = {}
        for t, kb, _ in samples:
            minutes[int(t // 60)] = max(minutes.get(int(t // 60), 0), kb)
        return {"start_kb": warm[0][1], "start_s": warm[0][0], "min_kb": min(s[1] for s in warm),
                "max_kb": peak[1], "max_at_s": peak[0], "end_kb": samples[-1][1],
                "per_minute_max_kb": [minutes[m] for m in sorted(minutes)],
                "samples": [[t, kb] for t, kb, _ in samples]}

    def print_report(self, o):
        def n(v):
            return "n/a" if v is None else f"{v:,}" if isinstance(v, int) else f"{v}"

        head = f"fault-soak: {o['terminals']} terminals, {o['duration_s']:g} s, schedule " \
               f"{o['schedule'] or 'none'}"
        if o["gateway_config"]:
            head += f", gateway settings {o['gateway_config']}"
        run = "completed" if o["completed"] else "NOT completed"
        if o["reason"]:
            run += f": {o['reason']}"
        if not o["drained"]:
            run += " (not drained)"
        lines = [
            head,
            f"run                       {run}",
            f"reports answered          {n(o['answered'])} by the terminals",
            f"  decoded by the gateway  {n(o['decoded'])} "
            f"('payload:' lines: {n(o['decoded_lines'])})",
            f"  received                {n(o['received'])} distinct, "
            f"{n(o['received_messages'])} messages",
            f"  lost                    {n(o['lost'])} (never decoded {n(o['lost_not_decoded'])}, "
            f"decoded but not received {n(o['lost_after_decode'])}; made before the first "
            f"fault {n(o['lost_before_any_fault'])}, at an unknown time "
            f"{n(o['lost_at_unknown_time'])})",
            f"  duplicated              {n(o['duplicated'])}"
            + (f", unexpected {n(o['unexpected'])}" if o["unexpected"] else ""),
            f"devLogin / devLogout      {n(o['logins_received'])} / "
            f"{n(o['logouts_received'])} received",
        ]
        if o["numbers_wrapped"]:
            lines.append("  (a terminal answered more than 65,535 times: numbers repeat, "
                         "figures approximate)")
        r = o["reconnected_after_s"]
        lines.append("reconnected after broker back " +
                     (", ".join(f"{x:g}" for x in r) + " s" if r else "none measured"))
        lines.append("faults:")
        lines += [self.fault_line(e, n) for e in o["faults"]]
        m = o["rss"]
        if m:
            mb = {k: m[k] / 1024 for k in ("start_kb", "min_kb", "max_kb", "end_kb")}
            lines.append(f"gateway memory (VmRSS)    {mb['start_kb']:.1f} MB at "
                         f"{m['start_s']:.0f} s, min {mb['min_kb']:.1f}, max "
                         f"{mb['max_kb']:.1f} MB at {m['max_at_s']:.0f} s, end "
                         f"{mb['end_kb']:.1f} MB")
            lines.append("  per minute, max (MB)    " +
                         " ".join(f"{kb / 1024:.1f}" for kb in m["per_minute_max_kb"]))
        starts = o["gateway_starts"]
        if len(starts) > 1 or starts[0]["how"] not in ("stopped at the end", None):
            lines.append("gateway processes         " + "; ".join(
                f"{g['start_s']}-{g['end_s']} s ({g['how']}, status {g['status']})"
                for g in starts))
        levels = o["gateway_log"]["levels"]
        if levels:
            lines.append("gateway log records       " +
                         ", ".join(f"{k} {v}" for k, v in sorted(levels.items())))
            lines += [f"  {x}" for x in o["gateway_log"]["first"][:5]]
        print("\n".join(lines))
        print("fault-soak: " + json.dumps(o), flush=True)

    @staticmethod
    def fault_line(e, n):
        if e.get("not_run"):
            return f"  {e['fault']:<18} not reached"
        text = f"  {e['fault']:<18} at {e['began_s']:.1f} s:"
        if "session_lost_after_s" in e:
            if e["session_lost_after_s"] is None:
                text += " session kept;"
            else:
                text += f" session lost after {e['session_lost_after_s']} s,"
                text += (f" back {e['reconnected_after_s']} s after the broker;"
                         if "reconnected_after_s" in e else " not back before the next fault;")
        else:
            text += (f" MQTT session up {n(e['session_up_after_s'])} s after the restart, "
                     f"{e['logins_received']} devLogin")
            if "logins_within_s" in e:
                text += f" within {e['logins_within_s']} s"
            text += " (until the next fault);" if e.get("next_fault") else ";"
        text += (f" {e['reports_meanwhile']} reports made meanwhile, "
                 f"{e['reports_meanwhile_received']} received")
        if "last_of_them_received_after_s" in e:
            text += f" (the last {e['last_of_them_received_after_s']} s after the fault ended)"
        return text + f"; lost {e['lost']}, duplicated {e['duplicated']}"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    arg = p.add_argument
    arg("--terminals", type=int, default=1000)
    arg("--duration", type=float, default=600.0,
        help="seconds from t=0 until the terminals stop (600)")
    arg("--connect-seconds", type=float, default=10.0,
        help="all terminals connect within this time (10)")
    arg("--per-process", type=int, default=10000, help="terminals per load-terminals process")
    arg("--sources", type=int, default=0, help="loopback source addresses (default: as needed)")
    arg("--answer-delay-ms", type=int, default=100)
    arg("--reconnect-ms", type=int, default=1000,
        help="a terminal whose connection ended connects again after this (1000)")
    arg("--schedule", help="faults WHAT@AT:FOR, comma-separated (see below)")
    arg("--pattern", default="kill:10,stop:20,kill:30,stop:50",
        help="broker faults WHAT:FOR taken in turn without --schedule "
             "(kill:10,stop:20,kill:30,stop:50)")
    arg("--every", type=float, default=90.0, help="seconds between faults of --pattern (90)")
    arg("--first-fault", type=float, default=30.0, help="time of the first fault (30 s)")
    arg("--tail", type=float, default=30.0,
        help="no fault of --pattern or --kill-gateway-every ends later than this before the "
             "end (30 s)")
    arg("--kill-gateway-every", type=float, default=0.0,
        help="without --schedule: kill the gateway (SIGKILL) every S seconds, half a period "
             "after the first fault, and start it again after --gateway-down")
    arg("--gateway-down", type=float, default=3.0)
    arg("--gateway-config", action="append", default=[], metavar="Table.Key=VALUE",
        help="an extra key of the gateway's config.toml (repeatable); {dir} in a value is the "
             "working directory, which every gateway start shares")
    arg("--log-level", default="WARNING", help="the gateway's Server.RunMode (WARNING)")
    arg("--sample", type=float, default=5.0, help="seconds between memory samples (5)")
    arg("--quiet", type=float, default=3.0,
        help="at the end, the subscriber's silence that ends the run (3 s)")
    arg("--logout-wait", type=float, default=16.0,
        help="at the end, the longest wait for the terminals' devLogout messages (16 s: a "
             "poll interval, an answer wait and a second)")
    arg("--drain", type=float, default=120.0, help="longest wait at the end (120 s)")
    arg("--expect-no-loss", action="store_true",
        help="exit status 3 when a report the gateway decoded was lost (or, with no gateway "
             "fault in the schedule, any report)")
    arg("--build-dir", default=str(HERE.parent.parent / "build"))
    arg("--gateway")
    arg("--load-terminals", dest="load_terminals")
    arg("--work-dir", help="working directory (kept); default a fresh one, removed unless --keep")
    arg("--keep", action="store_true", help="keep the working directory and the gateway's output")
    args = p.parse_args()
    try:
        faults = parse_schedule(args.schedule) if args.schedule is not None \
            else default_schedule(args)
        check_schedule(faults, args.duration)
    except ValueError as e:
        p.error(str(e))
    soak = Soak(args)
    out = None
    try:
        out = soak.run(faults)
    finally:
        soak.children.stop_all()
        if args.keep or args.work_dir:
            print(f"fault-soak: files kept in {soak.dir}")
        else:
            shutil.rmtree(soak.dir, ignore_errors=True)
    if not out or not out["completed"]:
        sys.exit(1)
    if args.expect_no_loss:
        # An answer still in the socket when the gateway was killed was never read by it:
        # no gateway keeps that. Every other loss counts.
        killed = any(f.what in GATEWAY_FAULTS for f in faults)
        if out["lost_after_decode"] or (out["lost_not_decoded"] and not killed):
            sys.exit(3)


if __name__ == "__main__":
    main()
