#!/usr/bin/env python3
"""scale-bench: how many terminals one gateway process holds, and at what cost.

Runs, all on loopback: a local mosquitto as the broker, platform-sim --broker as the
platform's device API (its authentication hands out the mosquitto address), the real gateway binary,
N simulated terminals (load-terminals, several processes, sources 127.0.0.1..16), a
subscriber counting the devSend messages, and beside the gateway poll-floor with N
terminals of its own: the same poll rounds with nothing but the system calls, measured in
the same run as the yardstick for the gateway's CPU time.

Timeline: the terminals connect within --connect-seconds (a reconnection storm when that
is short), each is first polled 10 s after its connection, then every 10 s; after all of
them have been polled once, figures are taken over --window seconds.

Prints a report and, last, one line "scale-bench: {JSON}".

    scale_bench.py --terminals 10000 --build-dir build
"""
import argparse
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support-python"))
from harness import (Children, Mosquitto, StreamCounter, find_binary, free_port,  # noqa: E402
                     gateway_config, rss_kb, start_platform, wait_port)

CLK_TCK = os.sysconf("SC_CLK_TCK")
POLL_DELAY = 10.0  # the gateway polls a terminal first 10 s after its connection
MIN_SOCKETS = 10000  # fewer new sockets than this give no kernel memory figure


class Scraper:
    """Scrapes the gateway's /terminals and /metrics every `interval` seconds on a thread."""

    def __init__(self, port, interval):
        self.port, self.interval = port, interval
        self.times, self.failed, self.bytes = [], 0, 0
        self.stop = threading.Event()
        # Loopback: no proxy from the environment.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                for path in ("/terminals", "/metrics"):
                    with self.opener.open(f"http://127.0.0.1:{self.port}{path}", timeout=30) as r:
                        body = r.read()
                    if path == "/terminals":
                        self.bytes = len(body)
                        self.times.append((time.monotonic() - start) * 1000)
            except OSError:
                self.failed += 1
            self.stop.wait(max(0.0, self.interval - (time.monotonic() - start)))

    def finish(self):
        self.stop.set()
        self.thread.join()
        t = sorted(self.times)
        return {"count": len(t), "failed": self.failed, "terminals_bytes": self.bytes,
                "p50_ms": round(t[len(t) // 2], 1) if t else None,
                "max_ms": round(t[-1], 1) if t else None}


def cpu_seconds(pid):
    """User and system CPU time of a process (all its threads), in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK


def runtime_ns(pid):
    """CPU time from the scheduler, in ns, summed over threads (finer than ticks)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return None
    return total


def context_switches(pid):
    """Times the process went to sleep or was put aside, summed over its threads."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def kernel_memory():
    """Slab memory and TCP figures of the whole system."""
    slab = 0
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("Slab:"):
            slab = int(line.split()[1]) * 1024
    tcp = {}
    for line in Path("/proc/net/sockstat").read_text().splitlines():
        if line.startswith("TCP:"):
            parts = line.split()[1:]
            tcp = {parts[i]: int(parts[i + 1]) for i in range(0, len(parts) - 1, 2)}
    return {"slab": slab, "tcp_inuse": tcp.get("inuse", 0),
            "tcp_mem": tcp.get("mem", 0) * os.sysconf("SC_PAGE_SIZE")}


def cpu_times():
    """The machine's CPU time by kind (/proc/stat, in ticks): total and steal."""
    fields = [int(v) for v in Path("/proc/stat").read_text().splitlines()[0].split()[1:]]
    # user nice system idle iowait irq softirq steal guest guest_nice; guest time is
    # already inside user and nice.
    return {"total": sum(fields[:8]), "steal": fields[7] if len(fields) > 7 else 0}


def read_allocations(path):
    """The gateway's allocation count, kept by the preloaded counter in `path`."""
    try:
        data = Path(path).read_bytes()[:8]
    except OSError:
        return None
    return int.from_bytes(data, sys.byteorder) if len(data) == 8 else None


def start_syscall_count(pid, seconds):
    """perf stat counting every system call of `pid` for `seconds`; None without perf."""
    if not shutil.which("perf"):
        return None
    try:
        return subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", str(pid),
             "--", "sleep", str(seconds)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError:
        return None


def finish_syscall_count(proc):
    if proc is None:
        return None
    _, err = proc.communicate()
    for line in err.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and "raw_syscalls:sys_enter" in line and parts[0].isdigit():
            return int(parts[0])
    return None


# The system calls a poll round may make, counted one by one (exact, unlike perf trace,
# which loses events under load).
BREAKDOWN_CALLS = ["read", "write", "recvfrom", "sendto", "recvmsg", "sendmsg", "readv", "writev",
                   "epoll_wait", "epoll_pwait", "epoll_pwait2", "epoll_ctl", "timerfd_settime",
                   "ioctl", "futex", "accept4", "close", "poll", "io_uring_enter"]


def syscall_breakdown(pid, seconds):
    """Calls per system call name over `seconds` (perf stat), and "total" for every
    system call; None without perf."""
    if not shutil.which("perf"):
        return None
    events = ",".join(["raw_syscalls:sys_enter"]
                      + [f"syscalls:sys_enter_{c}" for c in BREAKDOWN_CALLS])
    try:
        err = subprocess.run(["perf", "stat", "-x", ",", "-e", events, "-p", str(pid), "--",
                              "sleep", str(seconds)],
                             capture_output=True, text=True, timeout=seconds + 30).stderr
    except (OSError, subprocess.TimeoutExpired):
        return None
    calls = {}
    for line in err.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[0].isdigit() and "sys_enter_" in parts[2]:
            calls[parts[2].split("sys_enter_")[1]] = int(parts[0])
        elif len(parts) > 2 and parts[0].isdigit() and "raw_syscalls:sys_enter" in parts[2]:
            calls["total"] = int(parts[0])
    return calls or None


class Histogram:
    """The sparse 10-µs histograms that load-terminals prints, added up."""

    BIN = 10

    def __init__(self):
        self.bins, self.count, self.max = {}, 0, None

    def add(self, h):
        for k, v in h.get("bins", {}).items():
            self.bins[int(k)] = self.bins.get(int(k), 0) + v
        self.count += h.get("count", 0)
        if h.get("count"):
            self.max = h["max"] if self.max is None else max(self.max, h["max"])

    def percentile(self, fraction):
        if not self.count:
            return None
        wanted, seen = int(fraction * self.count), 0
        for b in sorted(self.bins):
            seen += self.bins[b]
            if seen > wanted:
                return min((b + 1) * self.BIN, self.max)
        return self.max

    def above(self, micros):
        return sum(v for b, v in self.bins.items() if b * self.BIN >= micros)


class Bench:
    def __init__(self, args):
        self.args = args
        self.dir = Path(tempfile.mkdtemp(prefix="scale-bench-"))
        self.children = Children(self.dir)

    def spawn(self, argv, name, stdout=None, **kw):
        return self.children.spawn(argv, name, stdout, **kw)

    def stop_all(self):
        self.children.stop_all()

    def binary(self, option, relative):
        return find_binary(getattr(self.args, option), self.args.build_dir, relative,
                           option.replace("_", "-"))

    def log(self, text):
        print(f"[{time.monotonic() - self.t0:6.1f}s] {text}", flush=True)

    def run(self):
        a = self.args
        self.t0 = time.monotonic()
        gateway = self.binary("gateway", "ahu-gateway")
        terminals_bin = self.binary("load_terminals", "tools/load-terminals/load-terminals")
        floor_bin = (None if a.no_floor
                     else self.binary("poll_floor", "tools/poll-floor/poll-floor"))

        # Broker and platform.
        mqtt_port = free_port()
        if not Mosquitto(self.children, mqtt_port).start():
            sys.exit("scale-bench: mosquitto did not start")
        platform = start_platform(self.children, "bench", broker=f"127.0.0.1:{mqtt_port}")
        sub = self.spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mqtt_port), "-t", "s",
                          "-q", "0"],
                         "subscriber", stdout=subprocess.PIPE)
        sub_count = StreamCounter(sub.stdout, b"\n")

        # The gateway, its standard output drained and counted here.
        gw_port = free_port()
        status_port = free_port() if a.status_scrape_s > 0 else None
        gateway_config(self.dir / "config.toml", {
            "Server.RunMode": a.log_level, "Server.Addr": "127.0.0.1", "Server.Port": gw_port,
            "Nimbra.Server": platform.url, "Nimbra.ProductKey": "bench",
            "Nimbra.DeviceCode": "bench-gw", "Nimbra.Debug": False,
            "Server.Threads": a.threads,
            **({"Server.StatusAddr": f"127.0.0.1:{status_port}"} if status_port else {})})
        env = dict(os.environ, **dict(kv.split("=", 1) for kv in a.gateway_env))
        self.alloc_file = None
        preload = None if a.no_alloc_count else self.preload_library(gateway)
        if preload:
            # Every allocation of the gateway process, counted by the preloaded counter.
            self.alloc_file = self.dir / "allocations"
            env.update(LD_PRELOAD=preload, AHU_ALLOC_COUNT_FILE=str(self.alloc_file))
        gw = self.spawn([gateway, "--config-dir", str(self.dir)], "gateway", stdout=subprocess.PIPE,
                        cwd=self.dir, env=env)
        gw_lines = StreamCounter(gw.stdout, b"payload:",
                                 self.dir / "gateway.out" if a.keep else None)
        if not wait_port(gw_port):
            sys.exit(f"scale-bench: the gateway did not start: "
                     f"{(self.dir / 'gateway.err').read_text()}")
        time.sleep(2.0)  # MQTT session up, buffers made: the idle gateway
        idle_rss = rss_kb(gw.pid)
        idle_kernel = kernel_memory()
        self.log(f"gateway pid {gw.pid} on port {gw_port}, idle RSS {idle_rss} kB; "
                 f"broker {mqtt_port}")

        floor = floor_lines = None
        if floor_bin:
            floor_port = free_port()
            floor = self.spawn([floor_bin, "--port", str(floor_port),
                                "--broker", f"127.0.0.1:{mqtt_port}",
                                "--burst-gap-us", str(a.floor_burst_gap_us)],
                               "floor", stdout=subprocess.PIPE)
            floor_lines = StreamCounter(floor.stdout, b"payload:")
            if not wait_port(floor_port):
                sys.exit("scale-bench: poll-floor did not start")

        # The terminals: as many processes as their descriptors need, connecting together.
        fleets = {"gateway": gw_port}
        if floor:
            fleets["floor"] = floor_port
        generators = {name: [] for name in fleets}
        n = a.terminals
        procs = max(1, math.ceil(n / a.per_process))
        for name, port in fleets.items():
            for i in range(procs):
                count = n // procs + (1 if i < n % procs else 0)
                rate = max(1, math.ceil(count / a.connect_seconds))
                argv = [terminals_bin, "--addr", f"127.0.0.1:{port}", "--count", str(count),
                        "--first-id", str(1 + i * a.per_process), "--rate", str(rate),
                        "--sources", str(a.sources), "--answer-delay-ms", str(a.answer_delay_ms)]
                generators[name].append(self.spawn(argv, f"terminals-{name}-{i}"))
        self.log(f"{n} terminals connecting within {a.connect_seconds} s, "
                 f"{procs} process(es) per fleet")

        warmup = a.connect_seconds + POLL_DELAY + 2.0
        time.sleep(max(0.0, warmup - (time.monotonic() - self.t0) + 2.0 + 0.5))
        self.check_alive(gw, floor)

        # The window: CPU, rounds and messages, system calls counted beside.
        self.log(f"window of {a.window} s")
        counters = {"gateway": start_syscall_count(gw.pid, a.window)}
        if floor:
            counters["floor"] = start_syscall_count(floor.pid, a.window)
        t_start = time.monotonic()
        load0 = Path("/proc/loadavg").read_text().split()[0]
        machine0 = cpu_times()
        allocs0 = read_allocations(self.alloc_file) if self.alloc_file else None
        cpu0 = {"gateway": (cpu_seconds(gw.pid), runtime_ns(gw.pid), gw_lines.value(),
                            context_switches(gw.pid))}
        if floor:
            cpu0["floor"] = (cpu_seconds(floor.pid), runtime_ns(floor.pid), floor_lines.value(),
                             context_switches(floor.pid))
        sub0 = sub_count.value()
        scraper = Scraper(status_port, a.status_scrape_s) if status_port else None
        time.sleep(a.window)
        t_end = time.monotonic()
        cpu1 = {"gateway": (cpu_seconds(gw.pid), runtime_ns(gw.pid), gw_lines.value(),
                            context_switches(gw.pid))}
        if floor:
            cpu1["floor"] = (cpu_seconds(floor.pid), runtime_ns(floor.pid), floor_lines.value(),
                             context_switches(floor.pid))
        sub1 = sub_count.value()
        allocs1 = read_allocations(self.alloc_file) if self.alloc_file else None
        machine1 = cpu_times()
        self.allocations = (allocs1 - allocs0
                            if allocs0 is not None and allocs1 is not None else None)
        total = machine1["total"] - machine0["total"]
        self.steal = (machine1["steal"] - machine0["steal"]) / total if total > 0 else None
        syscalls = {k: finish_syscall_count(p) for k, p in counters.items()}
        self.load = (load0, Path("/proc/loadavg").read_text().split()[0])
        busy_rss = rss_kb(gw.pid)
        busy_kernel = kernel_memory()
        self.check_alive(gw, floor)

        breakdown = {}
        if a.breakdown > 0:
            self.log(f"system calls by name over {a.breakdown} s")
            counting = {"gateway": (gw.pid, gw_lines)}
            if floor:
                counting["floor"] = (floor.pid, floor_lines)
            results = {}
            threads = []
            for name, (pid, lines) in counting.items():
                def count(name=name, pid=pid, lines=lines):
                    r0 = lines.value()
                    calls = syscall_breakdown(pid, a.breakdown)
                    results[name] = (calls, lines.value() - r0)
                threads.append(threading.Thread(target=count))
                threads[-1].start()
            for t in threads:
                t.join()
            breakdown = results

        # Scraping lasts until the terminals stop, so that their lateness figures cover it.
        scrapes = scraper.finish() if scraper else None

        # The terminals' own figures.
        figures = {}
        for name, procs_ in generators.items():
            for p in procs_:
                p.send_signal(signal.SIGTERM)
            merged = {"held": 0, "answers": 0, "echoes": 0, "connect_failures": 0, "closed": 0,
                      "lateness": Histogram(), "first_poll": Histogram()}
            for i, p in enumerate(procs_):
                p.wait(timeout=30)
                text = (self.dir / f"terminals-{name}-{i}.out").read_text()
                line = [l for l in text.splitlines() if l.startswith("figures: ")]
                if not line:
                    continue
                f = json.loads(line[-1][len("figures: "):])
                for k in ("held", "answers", "echoes", "connect_failures", "closed"):
                    merged[k] += f[k]
                merged["lateness"].add(f["lateness_us"])
                merged["first_poll"].add(f["first_poll_us"])
            figures[name] = merged
        self.stop_all()
        return self.report(a, idle_rss, busy_rss, idle_kernel, busy_kernel, cpu0, cpu1, syscalls,
                           breakdown, figures, (sub1 - sub0) / (t_end - t_start), t_end - t_start,
                           scrapes)

    def preload_library(self, gateway):
        """The allocation counter to preload into the gateway: the one built beside it, or
        None (sanitizer builds have none: their runtime must come first)."""
        if self.args.alloc_preload:
            return os.path.abspath(self.args.alloc_preload)
        path = Path(gateway).parent / "tools/alloc-count/liballoc-count-preload.so"
        return str(path.resolve()) if path.is_file() else None

    def check_alive(self, gw, floor):
        for name, p in (("gateway", gw), ("floor", floor)):
            if p is not None and p.poll() is not None:
                err = (self.dir / f"{name}.err").read_text()[-2000:]
                self.stop_all()
                sys.exit(f"scale-bench: {name} ended with status {p.returncode}: {err}")

    def report(self, a, idle_rss, busy_rss, idle_kernel, busy_kernel, cpu0, cpu1, syscalls,
               breakdown, figures, sub_rate, span, scrapes=None):
        gwf = figures["gateway"]
        held = gwf["held"]
        out = {"terminals": a.terminals, "held": held, "connect_failures": gwf["connect_failures"],
               "closed": gwf["closed"], "window_s": round(span, 1),
               "load_average": {"start": float(self.load[0]), "end": float(self.load[1]),
                                "cores": os.cpu_count()},
               "steal_share": None if self.steal is None else round(self.steal, 4)}

        # Memory: resident memory above the idle gateway; the kernel's per socket, from the
        # system's Slab and TCP buffer pages over the sockets opened meanwhile (both ends of
        # every loopback connection are sockets of this machine).
        out["idle_rss_kb"], out["rss_kb"] = idle_rss, busy_rss
        out["user_bytes_per_terminal"] = (round((busy_rss - idle_rss) * 1024 / held)
                                          if held else None)
        sockets = busy_kernel["tcp_inuse"] - idle_kernel["tcp_inuse"]
        kernel = ((busy_kernel["slab"] - idle_kernel["slab"])
                  + (busy_kernel["tcp_mem"] - idle_kernel["tcp_mem"]))
        # Below some thousands of sockets the system's own Slab changes drown the figure.
        out["kernel_bytes_per_socket"] = round(kernel / sockets) if sockets >= MIN_SOCKETS else None
        if (out["user_bytes_per_terminal"] is not None
                and out["kernel_bytes_per_socket"] is not None):
            out["total_bytes_per_terminal"] = (out["user_bytes_per_terminal"]
                                               + out["kernel_bytes_per_socket"])

        # CPU per poll round (a round ends with its payload line), the floor beside it.
        for name in cpu0:
            (u0, s0), ns0, r0, cs0 = cpu0[name]
            (u1, s1), ns1, r1, cs1 = cpu1[name]
            rounds = r1 - r0
            out[f"{name}_wakeups_per_round"] = round((cs1 - cs0) / rounds, 2) if rounds else None
            cpu = ((ns1 - ns0) / 1e9 if ns0 is not None and ns1 is not None
                   else (u1 - u0) + (s1 - s0))
            out[f"{name}_rounds_per_s"] = round(rounds / span, 1)
            out[f"{name}_cpu_us_per_round"] = round(cpu * 1e6 / rounds, 1) if rounds else None
            out[f"{name}_user_share"] = round((u1 - u0) / max(1e-9, (u1 - u0) + (s1 - s0)), 2)
            calls = syscalls.get(name)
            out[f"{name}_syscalls_per_round"] = (round(calls / rounds, 2)
                                                 if calls and rounds else None)
        gw_rounds = cpu1["gateway"][2] - cpu0["gateway"][2]
        out["gateway_allocations_per_round"] = (
            round(self.allocations / gw_rounds, 2)
            if self.allocations is not None and gw_rounds else None)
        if out.get("floor_cpu_us_per_round") and out.get("gateway_cpu_us_per_round"):
            out["cpu_ratio_to_floor"] = round(
                out["gateway_cpu_us_per_round"] / out["floor_cpu_us_per_round"], 2)

        # System calls by name, per round: each name's share of all the calls counted by
        # name, times the calls per round of the window (perf starts counting a moment
        # after it starts, so the rounds it saw are not known exactly).
        for name, (calls, rounds) in breakdown.items():
            total = (calls or {}).pop("total", None)
            per_round = out.get(f"{name}_syscalls_per_round")
            if calls and total and per_round:
                share = {k: v / total * per_round for k, v in calls.items()}
            elif calls and rounds > 0:
                share = {k: v / rounds for k, v in calls.items()}
            else:
                continue
            out[f"{name}_syscalls_by_name_per_round"] = {
                k: round(v, 2)
                for k, v in sorted(share.items(), key=lambda kv: -kv[1]) if v >= 0.01}

        def lateness(h):
            return {"count": h.count, "p50": h.percentile(0.5), "p99": h.percentile(0.99),
                    "max": h.max, "over_1ms": h.above(1000), "over_100ms": h.above(100000)}
        out["lateness_us"] = lateness(gwf["lateness"])
        if "floor" in figures:
            # The same rule (the next poll an interval after the last one went out) in the
            # least loop there is: what the machine itself adds to the gateway's lateness.
            out["floor_lateness_us"] = lateness(figures["floor"]["lateness"])
        first = gwf["first_poll"]
        out["first_poll_after_connect_ms"] = {
            "p50": first.percentile(0.5) and round(first.percentile(0.5) / 1000, 1),
            "p99": first.percentile(0.99) and round(first.percentile(0.99) / 1000, 1),
            "max": first.max and round(first.max / 1000, 1), "count": first.count}
        out["devsend_per_s"] = round(sub_rate, 1)
        out["devsend_expected_per_s"] = round(held / POLL_DELAY, 1)
        if "floor" in figures:
            out["floor_held"] = figures["floor"]["held"]
        if scrapes:
            out["status_scrapes"] = scrapes
        self.print_report(out)
        return out

    def print_report(self, o):
        def fmt(v, unit=""):
            return "n/a" if v is None else f"{v}{unit}"
        lines = [
            f"terminals held            {o['held']} of {o['terminals']} "
            f"(connect failures {o['connect_failures']}, closed {o['closed']})",
            f"memory per terminal       user {fmt(o['user_bytes_per_terminal'], ' B')}, "
            f"kernel per socket {fmt(o['kernel_bytes_per_socket'], ' B')}, "
            f"together {fmt(o.get('total_bytes_per_terminal'), ' B')}"
            f" (RSS idle {o['idle_rss_kb']} kB, loaded {o['rss_kb']} kB)",
            f"CPU per poll round        gateway {fmt(o['gateway_cpu_us_per_round'], ' us')}, "
            f"floor {fmt(o.get('floor_cpu_us_per_round'), ' us')}, "
            f"ratio {fmt(o.get('cpu_ratio_to_floor'))}",
            f"system calls per round    gateway {fmt(o['gateway_syscalls_per_round'])}, floor "
            f"{fmt(o.get('floor_syscalls_per_round'))}; sleeps per round gateway "
            f"{fmt(o['gateway_wakeups_per_round'])}, floor {fmt(o.get('floor_wakeups_per_round'))}",
        ]
        lines.append(f"heap allocations per round gateway "
                     f"{fmt(o['gateway_allocations_per_round'])} "
                     f"(every thread of the process)")
        for name in ("gateway", "floor"):
            if f"{name}_syscalls_by_name_per_round" in o:
                lines.append(f"  {name:8s} by name       " + " ".join(
                    f"{k}={v}" for k, v in o[f"{name}_syscalls_by_name_per_round"].items()))
        late, first = o["lateness_us"], o["first_poll_after_connect_ms"]
        lines += [
            f"poll lateness             p50 {fmt(late['p50'], ' us')}, "
            f"p99 {fmt(late['p99'], ' us')}, max "
            f"{fmt(late['max'], ' us')} over {late['count']} intervals "
            f"({late['over_1ms']} over 1 ms, "
            f"{late['over_100ms']} over 100 ms)",
        ]
        if "floor_lateness_us" in o:
            fl = o["floor_lateness_us"]
            lines.append(f"  floor's poll lateness   p50 {fmt(fl['p50'], ' us')}, "
                         f"p99 {fmt(fl['p99'], ' us')}, max "
                         f"{fmt(fl['max'], ' us')} ({fl['over_1ms']} over 1 ms, "
                         f"{fl['over_100ms']} over 100 ms)")
        lines += [
            f"first poll after connect  p50 {fmt(first['p50'], ' ms')}, "
            f"p99 {fmt(first['p99'], ' ms')}, max "
            f"{fmt(first['max'], ' ms')}",
            f"devSend received          {o['devsend_per_s']}/s "
            f"(expected {o['devsend_expected_per_s']}/s)",
            f"rounds per second         gateway {o['gateway_rounds_per_s']}, "
            f"floor {o.get('floor_rounds_per_s', 'n/a')}",
            f"machine load              {o['load_average']['start']} at the window's start, "
            f"{o['load_average']['end']} at its end ({o['load_average']['cores']} cores; "
            f"this run's own processes count); steal "
            f"{fmt(None if o['steal_share'] is None else round(100 * o['steal_share'], 2), ' %')} "
            f"of the machine's CPU time over the window",
        ]
        if "status_scrapes" in o:
            sc = o["status_scrapes"]
            lines.append(f"status scrapes            {sc['count']} of /terminals and /metrics "
                         f"(failed {sc['failed']}), /terminals {sc['terminals_bytes']} B in "
                         f"p50 {sc['p50_ms']} ms, max {sc['max_ms']} ms")
        print("\n".join(lines))
        print("scale-bench: " + json.dumps(o), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("--terminals", type=int, default=1000)
    p.add_argument("--window", type=float, default=60.0, help="seconds of measurement (default 60)")
    p.add_argument("--connect-seconds", type=float, default=10.0,
                   help="all terminals connect within this time (default 10)")
    p.add_argument("--per-process", type=int, default=10000,
                   help="terminals per load-terminals process")
    p.add_argument("--sources", type=int, default=16, help="loopback source addresses 127.0.0.1..K")
    p.add_argument("--answer-delay-ms", type=int, default=100)
    p.add_argument("--breakdown", type=float, default=5.0,
                   help="seconds of system-call counting by name after the window (0: none)")
    p.add_argument("--log-level", default="WARNING", help="the gateway's Server.RunMode")
    p.add_argument("--no-floor", action="store_true", help="run without poll-floor")
    p.add_argument("--floor-burst-gap-us", type=int, default=1000,
                   help="poll-floor's wait for more bytes after a full first read, as the "
                        "gateway's receive rule has it (default 1000; 0: none)")
    p.add_argument("--status-scrape-s", type=float, default=0.0,
                   help="turn the status endpoint on and scrape /terminals and /metrics this often "
                        "from the window's start (0: off)")
    p.add_argument("--threads", type=int, default=1,
                   help="the gateway's io threads for terminal sessions (Server.Threads; 1: the "
                        "sessions share the one io thread with the cloud link)")
    p.add_argument("--build-dir", default=str(HERE.parent.parent / "build"))
    p.add_argument("--gateway")
    p.add_argument("--load-terminals", dest="load_terminals")
    p.add_argument("--poll-floor", dest="poll_floor")
    p.add_argument("--alloc-preload", dest="alloc_preload",
                   help="the allocation counter preloaded into the gateway (default: "
                        "BUILD_DIR/tools/alloc-count/liballoc-count-preload.so when it exists)")
    p.add_argument("--no-alloc-count", action="store_true",
                   help="run the gateway without the allocation counter")
    p.add_argument("--gateway-env", action="append", default=[], metavar="NAME=VALUE",
                   help="an environment variable for the gateway, such as a benchmark knob "
                        "(bench_knobs.h: AHU_BENCH_UPLINK_WINDOW_US=0); may be repeated")
    p.add_argument("--keep", action="store_true", help="keep the working directory")
    args = p.parse_args()
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.stop_all()
        if args.keep:
            print(f"scale-bench: files kept in {bench.dir}")
        else:
            shutil.rmtree(bench.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
