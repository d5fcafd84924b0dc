#!/usr/bin/env python3
"""capacity-bench: N terminals on one machine, held by K gateway processes that share one
port (Server.ReusePort), measured against poll-floor at the same count in the same run.

Runs, all on loopback: a mosquitto as the platform's broker with a subscriber (mosquitto_sub)
counting every devSend, platform-sim --broker as the platform's device API, K gateways (each its own
device code and status endpoint, all listening on one port with SO_REUSEPORT, each under
the per-process file limit), N terminals from load-terminals processes (each at most
--per-process, from the source addresses 127.0.0.1 to 127.0.0.--sources), and, as the
yardstick, K poll-floor processes with N terminals of their own (each with a mosquitto of
its own). The terminals connect within --connect-seconds; once every one has been polled,
figures are taken over --window seconds:

- memory: the gateways' resident memory above their idle memory, per terminal; the kernel's
  per socket (the system's Slab and TCP buffer pages over the sockets opened: both ends of
  every loopback connection are this machine's, the gateway holds one per terminal);
- CPU per poll round of the gateways (all K processes, over the "payload:" lines they
  wrote) beside the floors' (the same);
- poll lateness as the terminals see it (p50, p99, max), the floors' beside it;
- devSend received by the subscriber per second, against N / 10 s, and over the whole run
  against the devSend messages the gateways made;
- what the machine has left: its memory, its CPU, sockets and ports per source address.

Each figure is the median of --runs runs with the smallest and the largest; the last line
is "capacity-bench: {JSON}".

    capacity_bench.py --terminals 100000 --runs 3 --build-dir build
"""
import argparse
import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support-python"))
sys.path.insert(0, str(HERE.parent / "scale-bench"))
sys.path.insert(0, str(HERE))
from fleet import BenchRun, median_min_max, metric, run_all  # noqa: E402
from harness import (Mosquitto, StreamCounter, find_binary, free_port,  # noqa: E402
                     gateway_config, parse_setting, rss_kb, start_platform, wait_port)
from scale_bench import (MIN_SOCKETS, Histogram, cpu_times, kernel_memory,  # noqa: E402
                         runtime_ns)

POLL = 10.0  # the gateway polls every terminal every 10 s, the first time 10 s after it connects
FILE_LIMIT_MARGIN = 200  # descriptors a gateway needs beside its terminals


def mem_available():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return None


def tcp_mem_limit():
    """The kernel's TCP buffer limit (tcp_mem's third figure), in bytes."""
    try:
        pages = int(Path("/proc/sys/net/ipv4/tcp_mem").read_text().split()[2])
        return pages * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None


def port_range():
    try:
        low, high = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def terminals_connected(status_port):
    """ahu_gateway_terminals_connected of a gateway's /metrics; None without one."""
    value = None if status_port is None else metric(status_port, "ahu_gateway_terminals_connected")
    return None if value is None else int(value)


class Run(BenchRun):
    def __init__(self, args, number):
        super().__init__("capacity-bench", number, args.keep)
        self.args = args
        self.gateways, self.floors = [], []

    def spawn_terminals(self, name, port, count, first_id):
        a = self.args
        procs = max(1, math.ceil(count / a.per_process))
        out = []
        for i in range(procs):
            n = count // procs + (1 if i < count % procs else 0)
            rate = max(1, math.ceil(n / a.connect_seconds))
            argv = [a.load_terminals, "--addr", f"127.0.0.1:{port}", "--count", str(n),
                    "--first-id", str(first_id + i * a.per_process), "--rate", str(rate),
                    "--sources", str(a.sources), "--answer-delay-ms", str(a.answer_delay_ms)]
            out.append(self.children.spawn(argv, f"terminals-{name}-{i}"))
        return out

    def start(self):
        a = self.args
        # The gateways' broker with its subscriber, and the floors' broker.
        self.mqtt_port = free_port()
        self.broker = Mosquitto(self.children, self.mqtt_port)
        if not self.broker.start():
            self.fail("mosquitto did not start")
        platform = start_platform(self.children, "bench", broker=f"127.0.0.1:{self.mqtt_port}")
        self.sub = self.children.spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p",
                                        str(self.mqtt_port), "-t", "s", "-q", "0"],
                                       "subscriber", stdout=subprocess.PIPE)
        self.sub_count = StreamCounter(self.sub.stdout, b'"action":"devSend"')

        # K gateways on one port.
        self.port = free_port()
        self.gateways, self.gw_lines, self.status_ports = [], [], []
        for i in range(a.gateways):
            gdir = self.dir / f"gw-{i + 1}"
            gdir.mkdir()
            status_port = None if a.no_status else free_port()
            self.status_ports.append(status_port)
            settings = {
                "Server.RunMode": "WARNING", "Server.Addr": "127.0.0.1", "Server.Port": self.port,
                "Server.ReusePort": True, "Server.Threads": a.threads,
                "Nimbra.Server": platform.url,
                "Nimbra.ProductKey": "bench", "Nimbra.DeviceCode": f"capacity-gw-{i + 1}",
                **({} if a.no_status else {"Server.StatusAddr": f"127.0.0.1:{status_port}"}),
                **dict(a.gateway_config)}
            gateway_config(gdir / "config.toml", settings)
            gw = self.children.spawn([a.gateway, "--config-dir", str(gdir)], f"gw-{i + 1}/gateway",
                                     stdout=subprocess.PIPE, cwd=gdir)
            self.gateways.append(gw)
            self.gw_lines.append(StreamCounter(gw.stdout, b"payload:"))
        if not wait_port(self.port):
            self.fail(f"the gateways did not listen: {self.children.stderr_tail('gw-1/gateway')}")
        time.sleep(2.0 + 0.2 * a.gateways)  # MQTT sessions up: the idle gateways
        self.check_alive()
        self.idle_rss = [rss_kb(g.pid) for g in self.gateways]
        self.idle_kernel = kernel_memory()

        # K floors, one port each, each with a broker of its own (they all connect under
        # one client id).
        self.floors, self.floor_lines, floor_ports = [], [], []
        if not a.no_floor:
            for i in range(a.gateways):
                floor_mqtt = free_port()
                broker = Mosquitto(self.children, floor_mqtt, name=f"floor-mosquitto-{i + 1}")
                if not broker.start():
                    self.fail("a floor's mosquitto did not start")
                port = free_port()
                p = self.children.spawn([a.poll_floor, "--port", str(port),
                                         "--broker", f"127.0.0.1:{floor_mqtt}"],
                                        f"floor-{i + 1}", stdout=subprocess.PIPE)
                self.floors.append(p)
                self.floor_lines.append(StreamCounter(p.stdout, b"payload:"))
                floor_ports.append(port)
            for port in floor_ports:
                if not wait_port(port):
                    self.fail("poll-floor did not start")

        # The terminals: the gateways' through the one shared port, each floor's to its own.
        self.terminals = {"gateway": self.spawn_terminals("gateway", self.port, a.terminals, 1)}
        if self.floors:
            per_floor = [a.terminals // len(floor_ports) + (1 if i < a.terminals % len(floor_ports)
                                                             else 0)
                         for i in range(len(floor_ports))]
            self.terminals["floor"] = []
            first = 1
            for i, (port, n) in enumerate(zip(floor_ports, per_floor)):
                self.terminals["floor"] += self.spawn_terminals(f"floor{i + 1}", port, n, first)
                first += n
        self.log(f"{a.terminals} terminals connecting to {a.gateways} gateways on port "
                 f"{self.port} within {a.connect_seconds} s"
                 + (f", as many to {len(self.floors)} floors" if self.floors else ""))

    def check_alive(self):
        for i, g in enumerate(self.gateways):
            if g.poll() is not None:
                self.fail(f"gateway {i + 1} ended with {g.returncode}: "
                          f"{self.children.stderr_tail(f'gw-{i + 1}/gateway')}")
        for i, f in enumerate(self.floors):
            if f.poll() is not None:
                self.fail(f"poll-floor {i + 1} ended with {f.returncode}")

    def sample(self):
        terminals = [p for procs in self.terminals.values() for p in procs]
        return {"gateway": (sum(runtime_ns(g.pid) or 0 for g in self.gateways),
                            sum(c.value() for c in self.gw_lines)),
                "floor": (sum(runtime_ns(f.pid) or 0 for f in self.floors),
                          sum(c.value() for c in self.floor_lines)),
                # The rest of the run: the gateways' broker and its subscriber, the terminals.
                "broker": runtime_ns(self.broker.proc.pid) or 0,
                "subscriber": runtime_ns(self.sub.pid) or 0,
                "terminals": sum(runtime_ns(p.pid) or 0 for p in terminals),
                "sub": self.sub_count.value(), "machine": cpu_times(), "t": time.monotonic()}

    def measure(self):
        a = self.args
        time.sleep(max(0.0, a.connect_seconds + POLL + 3.0 - (time.monotonic() - self.t0)))
        self.check_alive()
        self.log(f"window of {a.window} s")
        s0 = self.sample()
        load0 = float(Path("/proc/loadavg").read_text().split()[0])
        time.sleep(a.window)
        s1 = self.sample()
        self.check_alive()
        busy_rss = [rss_kb(g.pid) for g in self.gateways]
        spread = [terminals_connected(port) for port in self.status_ports]
        busy_kernel = kernel_memory()
        mem1 = mem_available()
        load1 = float(Path("/proc/loadavg").read_text().split()[0])
        span = s1["t"] - s0["t"]

        figures = self.stop_terminals()
        # Every devSend the gateways made (a "payload:" line each) against what the
        # subscriber received, once it has had nothing new for 2 s.
        published = sum(c.value() for c in self.gw_lines)
        last, still = -1, 0
        while still < 4:
            time.sleep(0.5)
            now = self.sub_count.value()
            still = still + 1 if now == last else 0
            last = now
        held = figures["gateway"]["held"]
        out = {"terminals": a.terminals, "gateways": a.gateways, "held": held,
               "connect_failures": figures["gateway"]["connect_failures"],
               "closed": figures["gateway"]["closed"], "window_s": round(span, 1),
               "load_average": [load0, load1], "cores": os.cpu_count()}
        machine = s1["machine"]["total"] - s0["machine"]["total"]
        out["steal_share"] = (round((s1["machine"]["steal"] - s0["machine"]["steal"]) / machine, 4)
                              if machine else None)
        # Memory.
        user = (sum(busy_rss) - sum(self.idle_rss)) * 1024
        out["gateway_rss_kb"] = busy_rss
        out["terminals_per_gateway"] = spread  # as each one's /metrics counts them
        out["gateway_idle_rss_kb"] = self.idle_rss
        out["user_bytes_per_terminal"] = round(user / held) if held else None
        sockets = busy_kernel["tcp_inuse"] - self.idle_kernel["tcp_inuse"]
        kernel = ((busy_kernel["slab"] - self.idle_kernel["slab"])
                  + (busy_kernel["tcp_mem"] - self.idle_kernel["tcp_mem"]))
        out["sockets"] = sockets
        # Below some thousands of sockets the system's own Slab changes drown the figure.
        out["kernel_bytes_per_socket"] = round(kernel / sockets) if sockets >= MIN_SOCKETS else None
        if out["user_bytes_per_terminal"] is not None and out["kernel_bytes_per_socket"]:
            out["bytes_per_terminal"] = (out["user_bytes_per_terminal"]
                                         + out["kernel_bytes_per_socket"])
            out["gateway_total_bytes"] = (sum(busy_rss) * 1024
                                          + out["kernel_bytes_per_socket"] * held)
        out["machine_memory_available_bytes"] = mem1
        out["tcp_mem_bytes"], out["tcp_mem_limit_bytes"] = busy_kernel["tcp_mem"], tcp_mem_limit()
        # CPU per round.
        for name in ("gateway", "floor"):
            ns = s1[name][0] - s0[name][0]
            rounds = s1[name][1] - s0[name][1]
            out[f"{name}_rounds_per_s"] = round(rounds / span, 1)
            out[f"{name}_cpu_us_per_round"] = round(ns / 1e3 / rounds, 1) if rounds else None
            out[f"{name}_cores"] = round(ns / 1e9 / span, 2)
        for name in ("broker", "subscriber", "terminals"):
            out[f"{name}_cores"] = round((s1[name] - s0[name]) / 1e9 / span, 2)
        if out["gateway_cpu_us_per_round"] and out.get("floor_cpu_us_per_round"):
            out["cpu_ratio_to_floor"] = round(out["gateway_cpu_us_per_round"]
                                              / out["floor_cpu_us_per_round"], 2)
        out["devsend_per_s"] = round((s1["sub"] - s0["sub"]) / span, 1)
        out["devsend_published"], out["devsend_received"] = published, last
        out["devsend_expected_per_s"] = round(held / POLL, 1)
        for name in ("gateway", "floor"):
            if name in figures:
                h = figures[name]["lateness"]
                out[f"{name}_lateness_us"] = {"p50": h.percentile(0.5), "p99": h.percentile(0.99),
                                              "max": h.max, "count": h.count,
                                              "over_100ms": h.above(100000)}
        low, high = port_range()
        out["connections_per_source"] = math.ceil(
            held * (2 if self.floors else 1) / self.args.sources)
        out["ports_per_source"] = high - low + 1
        return out

    def stop_terminals(self):
        merged = {}
        for name, procs in self.terminals.items():
            for p in procs:
                p.send_signal(signal.SIGTERM)
            m = {"held": 0, "connect_failures": 0, "closed": 0, "lateness": Histogram()}
            for i, p in enumerate(procs):
                p.wait(timeout=60)
            for out_file in sorted(self.dir.glob(f"terminals-{name}*.out")):
                lines = [line for line in out_file.read_text().splitlines()
                         if line.startswith("figures: ")]
                if not lines:
                    continue
                f = json.loads(lines[-1][len("figures: "):])
                for k in ("held", "connect_failures", "closed"):
                    m[k] += f[k]
                m["lateness"].add(f["lateness_us"])
            merged[name] = m
        return merged

    def body(self):
        self.start()
        return self.measure()


KEYS = ["held", "user_bytes_per_terminal", "kernel_bytes_per_socket", "bytes_per_terminal",
        "gateway_total_bytes", "gateway_cpu_us_per_round",
        "floor_cpu_us_per_round", "cpu_ratio_to_floor", "gateway_cores", "floor_cores",
        "gateway_rounds_per_s", "devsend_per_s", "devsend_expected_per_s", "steal_share",
        "broker_cores", "subscriber_cores", "terminals_cores"]


def summary(runs):
    out = {k: median_min_max([r.get(k) for r in runs]) for k in KEYS}
    for name in ("gateway", "floor"):
        for q in ("p50", "p99", "max"):
            out[f"{name}_lateness_{q}_us"] = median_min_max(
                [(r.get(f"{name}_lateness_us") or {}).get(q) for r in runs])
    return out


def print_summary(a, runs, s):
    def f(key, unit="", scale=1.0, digits=1):
        v = s.get(key)
        if v is None:
            return "n/a"
        r = [round(v[k] * scale, digits) for k in ("median", "min", "max")]
        return f"{r[0]}{unit} ({r[1]} to {r[2]})"
    last = runs[-1]
    print(f"\n{a.terminals} terminals on {a.gateways} gateways sharing one port "
          f"(SO_REUSEPORT), median of {len(runs)} runs (min to max)")
    print(f"terminals held                {f('held', digits=0)}; last run, per gateway "
          f"{last['terminals_per_gateway']}")
    print(f"user memory per terminal      {f('user_bytes_per_terminal', ' B', digits=0)}")
    print(f"kernel memory per socket      {f('kernel_bytes_per_socket', ' B', digits=0)}")
    print(f"together per terminal         {f('bytes_per_terminal', ' B', digits=0)}")
    print(f"the gateways in all           {f('gateway_total_bytes', ' GB', 1e-9, 2)} "
          f"(resident memory of the {a.gateways} processes and one socket per terminal)")
    print(f"CPU per poll round            gateways {f('gateway_cpu_us_per_round', ' us')}, "
          f"floors {f('floor_cpu_us_per_round', ' us')}, ratio {f('cpu_ratio_to_floor', '', 1, 2)}")
    print(f"cores busy                    gateways {f('gateway_cores', '', 1, 2)}, floors "
          f"{f('floor_cores', '', 1, 2)}, the gateways' broker {f('broker_cores', '', 1, 2)} "
          f"and its subscriber {f('subscriber_cores', '', 1, 2)}, the terminals "
          f"{f('terminals_cores', '', 1, 2)}, of {os.cpu_count()}")
    print(f"poll lateness p99             gateways {f('gateway_lateness_p99_us', ' ms', 1e-3, 2)}"
          f", floors {f('floor_lateness_p99_us', ' ms', 1e-3, 2)}")
    print(f"poll lateness p50 / max       gateways {f('gateway_lateness_p50_us', ' ms', 1e-3, 2)}"
          f" / {f('gateway_lateness_max_us', ' ms', 1e-3, 1)}")
    print(f"devSend received              {f('devsend_per_s', '/s')} "
          f"(expected {f('devsend_expected_per_s', '/s')}); over the runs "
          f"{sum(r['devsend_received'] for r in runs)} of the "
          f"{sum(r['devsend_published'] for r in runs)} the gateways made")
    print(f"steal                         {f('steal_share', ' %', 100, 2)}")
    print(f"last run: memory left {round((last['machine_memory_available_bytes'] or 0) / 1e9, 1)}"
          f" GB; TCP buffers {last['tcp_mem_bytes'] // 1024} kB of the kernel's limit "
          f"{(last['tcp_mem_limit_bytes'] or 0) // (1 << 20)} MB; "
          f"{last['connections_per_source']} connections per source address of "
          f"{last['ports_per_source']} ports; load average {last['load_average']}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("--terminals", type=int, default=100000)
    p.add_argument("--gateways", type=int, default=0,
                   help="gateway processes (default: as few as the file limit allows)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--window", type=float, default=60.0,
                   help="seconds of measurement, a whole number of poll intervals (default 60)")
    p.add_argument("--connect-seconds", type=float, default=30.0)
    p.add_argument("--per-process", type=int, default=0,
                   help="terminals per load-terminals process (default: as many as the file "
                        "limit allows)")
    p.add_argument("--sources", type=int, default=16,
                   help="source addresses 127.0.0.1 .. 127.0.0.K")
    p.add_argument("--answer-delay-ms", type=int, default=100)
    p.add_argument("--threads", type=int, default=1,
                   help="each gateway's Server.Threads (default 1: the K processes are the "
                        "parallelism, as poll-floor's one loop each)")
    p.add_argument("--no-floor", action="store_true")
    p.add_argument("--no-status", action="store_true",
                   help="the gateways without a status endpoint (and its terminal table)")
    p.add_argument("--gateway-config", action="append", default=[], metavar="Table.Key=value",
                   type=parse_setting)
    p.add_argument("--build-dir", default=str(HERE.parent.parent / "build"))
    p.add_argument("--gateway")
    p.add_argument("--load-terminals", dest="load_terminals")
    p.add_argument("--poll-floor", dest="poll_floor")
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    import resource
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    per = limit - FILE_LIMIT_MARGIN
    a.gateways = a.gateways or math.ceil(a.terminals / per)
    a.per_process = a.per_process or min(per, math.ceil(a.terminals / a.gateways))
    if math.ceil(a.terminals / a.gateways) > per:
        sys.exit(f"capacity-bench: {a.gateways} gateways cannot hold {a.terminals} terminals "
                 f"with {limit} files each")
    a.gateway = find_binary(a.gateway, a.build_dir, "ahu-gateway", "gateway")
    a.load_terminals = find_binary(a.load_terminals, a.build_dir,
                                   "tools/load-terminals/load-terminals", "load-terminals")
    a.poll_floor = (None if a.no_floor else
                    find_binary(a.poll_floor, a.build_dir, "tools/poll-floor/poll-floor",
                                "poll-floor"))
    runs = run_all("capacity-bench", a.runs, lambda n: Run(a, n))
    s = summary(runs)
    print_summary(a, runs, s)
    print("capacity-bench: " + json.dumps({"runs": runs, "summary": s}), flush=True)


if __name__ == "__main__":
    main()
