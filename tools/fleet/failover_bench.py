#!/usr/bin/env python3
"""failover-bench: what a fleet of three gateways behind HAProxy loses when one is
killed, and when one is drained.

Runs, all on loopback: the local platform (tools/platform-sim), three gateways (each its
own device code, a status endpoint, the PROXY protocol on; optionally the on-disk store),
HAProxy with docs/haproxy.cfg in front of them, and N terminals (load-terminals, each
numbering its answers in register 35, which reports carry as "air_quality"; a terminal
whose connection ends dials again after --reconnect-ms). Each run:

1. every terminal connects through HAProxy and reports; --settle seconds more;
2. kill: the gateway with the most units gets SIGKILL (with --platform-stall S, after the
   platform has been stopped for S seconds; it goes on at the kill). Its units are the
   orphans. Figures: seconds from the kill until each orphan is online under another
   gateway (devLogin) and until it reports again (its first devSend there), polls it
   missed between its last report from the gateway it left and its first from the new
   one (the 10 s intervals without a report, less the one it was due in), and the reports
   the killed gateway had decoded ("payload:" lines) that never reached the platform;
3. the killed gateway is started again (with the store, it then sends what the store
   held) and waits until HAProxy has it up;
4. drain: the gateway with the most units gets SIGUSR1; the same figures, and how long
   the drain took until its last terminal was gone.

The platform's anomalies (a unit online under two gateways at once, a late devLogout)
are counted over each run, and whether any unit was left offline at its end. Figures are
the median of --runs runs with the smallest and largest; the last line is
"failover-bench: {JSON}".

    failover_bench.py --terminals 6000 --runs 3 --build-dir build
    failover_bench.py --terminals 6000 --runs 3 --store
"""
import argparse
import json
import math
import signal
import sys
import time
from datetime import datetime
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support-python"))
sys.path.insert(0, str(HERE))
from fleet import (HAPROXY_CFG, BenchRun, Gateway, Haproxy, Platform, UplinkTail,  # noqa: E402
                   median_min_max, run_all, wait_until)
from harness import find_binary, parse_setting, rss_kb  # noqa: E402

POLL = 10.0  # the gateway's poll interval
SEQUENCE_REGISTER = 35  # decoded as "air_quality"


def stamp(text):
    """An ISO-8601 time of the platform's log as seconds since 1970."""
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class Uplink:
    """What the platform received, as the tail of its log brings it: per unit, the times
    of its reports and logins with the gateway they came from, and every report by
    (unit, number)."""

    def __init__(self, path):
        self.tail = UplinkTail(path)
        self.sends = {}  # unit -> [(time, client id)]
        self.logins = {}  # unit -> [(time, client id)]
        self.received = set()  # (unit, number)
        self.count = 0

    def update(self):
        for entry in self.tail.read():
            m = entry.get("message")
            if not isinstance(m, dict) or entry.get("topic") != "s":
                continue
            unit, when, who = m.get("subDeviceId"), stamp(entry["time"]), entry["clientId"]
            if m.get("action") == "devSend":
                self.count += 1
                self.sends.setdefault(unit, []).append((when, who))
                seq = (m.get("data") or {}).get("params", {}).get("air_quality")
                if seq is not None:
                    self.received.add((unit, seq))
            elif m.get("action") == "devLogin":
                self.logins.setdefault(unit, []).append((when, who))

    def first_after(self, table, unit, after, other_than):
        for when, who in table.get(unit, []):
            if when > after and who != other_than:
                return when
        return None

    def last_from(self, unit, client, before):
        """The last report of `unit` from `client` before `before`."""
        times = [when for when, who in self.sends.get(unit, []) if who == client and when < before]
        return times[-1] if times else None


class Run(BenchRun):
    def __init__(self, args, number):
        super().__init__("failover-bench", number, args.keep)
        self.args = args

    def start(self):
        a = self.args
        self.platform = Platform(self.children)
        extra = {}
        self.gateways = []
        for i in range(3):
            if a.store:
                extra = {"Nimbra.StoreDir": str(self.dir / f"store-{i + 1}")}
            gw = Gateway(self.children, a.gateway, self.platform.url, f"gw-{i + 1}",
                         extra={**extra, **dict(a.gateway_config)})
            if not gw.start():
                self.fail(f"{gw.name} did not start: "
                          f"{self.children.stderr_tail(f'{gw.name}/run1')}")
            self.gateways.append(gw)
        self.haproxy = Haproxy(self.children, self.gateways,
                               maxconn=a.terminals + a.terminals // 2, config=a.haproxy_cfg)
        if not wait_until(lambda: self.haproxy.all_up("gateways"), 30):
            self.fail(f"HAProxy does not have every gateway up: {self.haproxy.stats()}")
        self.haproxy_idle_kb = rss_kb(self.haproxy.proc.pid)
        self.clients = wait_until(lambda: (ids := self.platform.client_ids()) and len(ids) == 3
                                  and ids, 30)
        if not self.clients:
            self.fail("not every gateway is connected to the platform")
        self.by_client = {self.clients[gw.device_code]: gw for gw in self.gateways}
        self.uplink = Uplink(self.platform.uplink_file)

        procs = max(1, math.ceil(a.terminals / a.per_process))
        rate = max(1, math.ceil(a.terminals / a.connect_seconds / procs))
        self.terminals = []
        for i in range(procs):
            count = a.terminals // procs + (1 if i < a.terminals % procs else 0)
            first = 1 + i * a.per_process
            self.terminals.append(self.children.spawn(
                [a.load_terminals, "--addr", f"127.0.0.1:{self.haproxy.port}",
                 "--count", str(count), "--first-id", str(first), "--rate", str(rate),
                 "--sources", str(a.sources), "--answer-delay-ms", str(a.answer_delay_ms),
                 "--sequence-register", str(SEQUENCE_REGISTER),
                 "--reconnect-ms", str(a.reconnect_ms)], f"terminals-{i}"))
        self.log(f"{a.terminals} terminals connecting through HAProxy port {self.haproxy.port}")
        online = wait_until(lambda: self.platform.fleet()["online"] >= a.terminals,
                            a.connect_seconds + POLL + 60, step=1.0)
        if not online:
            self.fail(f"not every unit came online: {self.platform.fleet()}")
        self.log(f"every unit online; settling {a.settle} s")
        time.sleep(a.settle)
        self.uplink.update()
        # HAProxy's own memory for the terminals it carries (its sockets are the kernel's).
        self.haproxy_bytes_per_terminal = round(
            (rss_kb(self.haproxy.proc.pid) - self.haproxy_idle_kb) * 1024 / a.terminals)

    def units_under(self, gw):
        client = self.clients[gw.device_code]
        return {d["subDeviceId"] for d in self.platform.devices()
                if any(g["clientId"] == client for g in d["onlineUnder"])}

    def busiest(self):
        return max((gw for gw in self.gateways if gw.alive()),
                   key=lambda gw: len(self.units_under(gw)))

    def wait_orphans(self, gw, orphans, since):
        """Waits until every orphan reports again under another gateway."""
        client = self.clients[gw.device_code]
        end = time.monotonic() + self.args.bound

        def pending():
            self.uplink.update()
            return [u for u in orphans
                    if self.uplink.first_after(self.uplink.sends, u, since, client) is None]
        while pending() and time.monotonic() < end:
            time.sleep(0.5)
        return pending()

    def figures(self, gw, orphans, since, left):
        client = self.clients[gw.device_code]
        online, reports, missed = [], [], 0
        for u in orphans:
            login = self.uplink.first_after(self.uplink.logins, u, since, client)
            first = self.uplink.first_after(self.uplink.sends, u, since, client)
            # A drained unit reports on until its connection is closed.
            last = None if first is None else self.uplink.last_from(u, client, first)
            if login is not None:
                online.append(login - since)
            if first is not None:
                reports.append(first - since)
                if last is not None:
                    missed += max(0, round((first - last) / POLL) - 1)
        return {"orphans": len(orphans), "never_back": len(left),
                "online_again_s": {"p50": pct(online, 0.5), "max": pct(online, 1.0)},
                "report_again_s": {"p50": pct(reports, 0.5), "max": pct(reports, 1.0)},
                "polls_missed": missed,
                "polls_missed_per_orphan": round(missed / len(orphans), 2) if orphans else None}

    def lost(self, gw, run):
        """Reports that `gw` decoded in its run `run` and the platform never received."""
        self.uplink.update()
        decoded = set()
        for p in gw.payloads(run):
            seq = (p.get("data") or {}).get("params", {}).get("air_quality")
            if seq is not None:
                decoded.add((p.get("subDeviceId"), seq))
        return len(decoded), len(decoded - self.uplink.received)

    def quiet(self, seconds):
        """Lets what a gateway held back arrive."""
        time.sleep(seconds)
        self.uplink.update()

    def kill_phase(self):
        gw = self.busiest()
        orphans = self.units_under(gw)
        anomalies0 = self.platform.anomalies()["count"]
        stall = self.args.platform_stall
        if stall > 0:
            # The platform stops answering for a while before the kill: what the killed
            # gateway decoded meanwhile is unacknowledged, in memory or in its store.
            self.log(f"the platform stops for {stall} s")
            self.platform.proc.send_signal(signal.SIGSTOP)
            time.sleep(stall)
        self.log(f"kill -9 {gw.name} with {len(orphans)} units")
        since = time.time()
        gw.kill()
        if stall > 0:
            self.platform.proc.send_signal(signal.SIGCONT)
        left = self.wait_orphans(gw, orphans, since)
        out = self.figures(gw, orphans, since, left)
        self.log(f"orphans back: {out}")
        # The killed gateway comes back (with the store, it sends what it held).
        run = gw.starts
        if not gw.start():
            self.fail(f"{gw.name} did not start again")
        if not wait_until(lambda: self.haproxy.all_up("gateways"), 30):
            self.fail("HAProxy does not have the restarted gateway up")
        self.quiet(self.args.quiet)
        out["decoded"], out["lost"] = self.lost(gw, run)
        out["anomalies"] = self.platform.anomalies()["count"] - anomalies0
        self.log(f"{gw.name} back: {out['decoded']} reports decoded before the kill, "
                 f"{out['lost']} of them lost; {out['anomalies']} anomalies")
        return out

    def drain_phase(self):
        gw = self.busiest()
        orphans = self.units_under(gw)
        anomalies0 = self.platform.anomalies()["count"]
        self.log(f"SIGUSR1 to {gw.name} with {len(orphans)} units")
        since = time.time()
        t0 = time.monotonic()
        gw.drain()
        drained = wait_until(lambda: gw.metric("ahu_gateway_terminals_connected") == 0,
                             self.args.bound, step=0.2)
        drain_s = time.monotonic() - t0 if drained else None
        left = self.wait_orphans(gw, orphans, since)
        out = self.figures(gw, orphans, since, left)
        out["drain_s"] = None if drain_s is None else round(drain_s, 2)
        self.quiet(self.args.quiet)
        out["decoded"], out["lost"] = self.lost(gw, gw.starts)
        out["anomalies"] = self.platform.anomalies()["count"] - anomalies0
        self.log(f"drained: {out}")
        return out

    def finish(self):
        fleet = self.platform.fleet()
        out = {"offline_at_end": fleet["offline"], "under_two_at_end": fleet["underTwoGateways"],
               # Where leastconn put the units: the killed one (started again) took most
               # of the drained one's.
               "units_at_end": {g["deviceCode"]: g["subDevicesOnline"] for g in fleet["gateways"]},
               "anomalies": self.platform.anomalies(),
               "haproxy_rss_kb": rss_kb(self.haproxy.proc.pid),
               "haproxy_bytes_per_terminal": self.haproxy_bytes_per_terminal,
               "reports_received": self.uplink.count}
        for p in self.terminals:
            p.send_signal(signal.SIGTERM)
        for p in self.terminals:
            p.wait(timeout=30)
        self.children.stop_all()
        return out

    def body(self):
        self.start()
        result = {"kill": self.kill_phase(), "drain": self.drain_phase()}
        result.update(self.finish())
        return result


def pct(values, fraction):
    if not values:
        return None
    values = sorted(values)
    return round(values[min(len(values) - 1, int(fraction * len(values)))], 2)


def summary(runs):
    out = {}
    for phase in ("kill", "drain"):
        rows = [r[phase] for r in runs]
        out[phase] = {
            "orphans": median_min_max([r["orphans"] for r in rows]),
            "online_again_max_s": median_min_max([r["online_again_s"]["max"] for r in rows]),
            "report_again_p50_s": median_min_max([r["report_again_s"]["p50"] for r in rows]),
            "report_again_max_s": median_min_max([r["report_again_s"]["max"] for r in rows]),
            "polls_missed": median_min_max([r["polls_missed"] for r in rows]),
            "polls_missed_per_orphan": median_min_max(
                [r["polls_missed_per_orphan"] for r in rows]),
            "decoded": median_min_max([r["decoded"] for r in rows]),
            "lost": median_min_max([r["lost"] for r in rows]),
            "anomalies": median_min_max([r["anomalies"] for r in rows]),
            "never_back": median_min_max([r["never_back"] for r in rows]),
        }
        if phase == "drain":
            out[phase]["drain_s"] = median_min_max([r["drain_s"] for r in rows])
    out["offline_at_end"] = median_min_max([r["offline_at_end"] for r in runs])
    out["haproxy_rss_kb"] = median_min_max([r["haproxy_rss_kb"] for r in runs])
    out["haproxy_bytes_per_terminal"] = median_min_max(
        [r["haproxy_bytes_per_terminal"] for r in runs])
    return out


def print_summary(a, runs, s):
    def f(v, unit=""):
        if v is None:
            return "n/a"
        r = [round(v[k], 2) for k in ("median", "min", "max")]
        return f"{r[0]}{unit} ({r[1]} to {r[2]})"
    print(f"\n{a.terminals} terminals, 3 gateways behind HAProxy, store "
          f"{'on' if a.store else 'off'}, terminals dial again after {a.reconnect_ms} ms, "
          f"the platform stopped for {a.platform_stall} s before the kill; "
          f"median of {a.runs} runs (min to max)")
    for phase, title in (("kill", "kill -9 of the busiest gateway"),
                         ("drain", "drain (SIGUSR1) of the busiest gateway")):
        p = s[phase]
        print(f"{title}:")
        print(f"  units that moved              {f(p['orphans'])}")
        print(f"  every one online again after  {f(p['online_again_max_s'], ' s')}")
        print(f"  every one reporting again     {f(p['report_again_max_s'], ' s')} "
              f"(half of them {f(p['report_again_p50_s'], ' s')})")
        print(f"  polls missed                  {f(p['polls_missed'])}, per unit "
              f"{f(p['polls_missed_per_orphan'])}")
        print(f"  decoded by it / then lost     {f(p['decoded'])} / {f(p['lost'])}")
        print(f"  anomalies on the platform     {f(p['anomalies'])}; never back "
              f"{f(p['never_back'])}")
        if "drain_s" in p:
            print(f"  the drain took                {f(p['drain_s'], ' s')}")
    print(f"units offline at the end        {f(s['offline_at_end'])}; units per gateway at the "
          f"end of each run: {[r['units_at_end'] for r in runs]}")
    print(f"HAProxy resident memory         {f(s['haproxy_rss_kb'], ' kB')} at the end; per "
          f"terminal it carries {f(s['haproxy_bytes_per_terminal'], ' B')}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("--terminals", type=int, default=6000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--store", action="store_true", help="the gateways with Nimbra.StoreDir")
    p.add_argument("--reconnect-ms", type=int, default=1000,
                   help="a terminal dials again this long after its connection ended")
    p.add_argument("--connect-seconds", type=float, default=10.0)
    p.add_argument("--settle", type=float, default=15.0,
                   help="seconds between every unit online and the kill")
    p.add_argument("--platform-stall", type=float, default=0.0,
                   help="SIGSTOP the platform this many seconds before the kill, SIGCONT at it: "
                        "the killed gateway's reports of that time are unacknowledged")
    p.add_argument("--bound", type=float, default=120.0,
                   help="seconds to wait for the orphans (and a drain)")
    p.add_argument("--quiet", type=float, default=5.0,
                   help="seconds to let held reports arrive before counting the lost")
    p.add_argument("--per-process", type=int, default=3000,
                   help="terminals per load-terminals process")
    p.add_argument("--sources", type=int, default=4)
    p.add_argument("--answer-delay-ms", type=int, default=100)
    p.add_argument("--gateway-config", action="append", default=[], type=parse_setting,
                   metavar="Table.Key=value", help="a further key of every gateway")
    p.add_argument("--haproxy-cfg", default=str(HAPROXY_CFG),
                   help="HAProxy's configuration (default docs/haproxy.cfg)")
    p.add_argument("--build-dir", default=str(HERE.parent.parent / "build"))
    p.add_argument("--gateway")
    p.add_argument("--load-terminals", dest="load_terminals")
    p.add_argument("--keep", action="store_true", help="keep each run's directory")
    a = p.parse_args()
    a.gateway = find_binary(a.gateway, a.build_dir, "ahu-gateway", "gateway")
    a.load_terminals = find_binary(a.load_terminals, a.build_dir,
                                   "tools/load-terminals/load-terminals", "load-terminals")
    runs = run_all("failover-bench", a.runs, lambda n: Run(a, n))
    s = summary(runs)
    print_summary(a, runs, s)
    print("failover-bench: " + json.dumps({"terminals": a.terminals, "store": a.store,
                                           "reconnect_ms": a.reconnect_ms, "runs": runs,
                                           "summary": s}), flush=True)


if __name__ == "__main__":
    main()
