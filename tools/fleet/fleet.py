"""A fleet of gateways on loopback, for the fleet's benchmarks: the local platform
(tools/platform-sim), K gateway processes, HAProxy with docs/haproxy.cfg, and what reads
their state.

- Platform: platform-sim on free ports with a data directory of its own; its operator
  side (fleet(), devices(), anomalies()) and its uplink log read as it grows (UplinkTail).
- Gateway: one gateway process with its config.toml, a status endpoint and a steady port
  (so that it can be started again on it after a kill); kill(), drain() (SIGUSR1),
  status(path).
- Haproxy: haproxy -db with the document's configuration, its addresses set through the
  environment as the file expects; stats() from its admin socket.
- BenchRun: one run of a benchmark in a directory of its own (kept with --keep), its
  children stopped at the end; median_min_max for the figures over the runs.
"""
import csv
import io
import json
import os
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "support-python"))
from harness import Children, gateway_config, start_platform, steady_port, wait_port  # noqa: E402

HAPROXY_CFG = ROOT / "docs" / "haproxy.cfg"
PRODUCT_KEY = "ahu-demo-product"
# The servers of docs/haproxy.cfg, whose addresses the environment gives.
HAPROXY_SERVERS = ("gw1", "gw2", "gw3")

# Loopback: no proxy from the environment.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_get(url, timeout=10.0):
    """(status, body bytes) of a GET; status 0 when nothing answered."""
    try:
        with _opener.open(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return 0, b""


def metric(status_port, name):
    """One unlabelled sample of a gateway's /metrics, or None."""
    status, body = http_get(f"http://127.0.0.1:{status_port}/metrics", timeout=30)
    for line in body.decode().splitlines() if status == 200 else []:
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def wait_until(predicate, timeout, step=0.1):
    """The first true value of predicate() within `timeout` seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(step)


def median_min_max(values):
    """{"median", "min", "max"} of the values that are not None; None without any."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


class BenchRun:
    """One run of a benchmark: a directory of its own and the children started in it.
    run() calls body() and stops every child after it; the directory goes unless `keep`."""

    def __init__(self, tool, number, keep):
        self.tool, self.number, self.keep = tool, number, keep
        self.dir = Path(tempfile.mkdtemp(prefix=f"{tool}-{number}-"))
        self.children = Children(self.dir)
        self.t0 = time.monotonic()

    def log(self, text):
        print(f"[run {self.number} {time.monotonic() - self.t0:6.1f}s] {text}", flush=True)

    def fail(self, text):
        raise RuntimeError(f"run {self.number}: {text}")

    def run(self):
        try:
            return self.body()
        finally:
            self.children.stop_all()
            if self.keep:
                print(f"{self.tool}: run {self.number} kept in {self.dir}")
            else:
                shutil.rmtree(self.dir, ignore_errors=True)


def run_all(tool, count, make_run):
    """Runs make_run(n).run() for n = 1 .. count, printing each run's figures as a line
    "<tool> run N: {JSON}"; returns them."""
    runs = []
    for n in range(1, count + 1):
        result = make_run(n).run()
        print(f"{tool} run {n}: {json.dumps(result)}", flush=True)
        runs.append(result)
    return runs


class Platform:
    """tools/platform-sim on free loopback ports."""

    def __init__(self, children, name="platform"):
        self.children, self.name = children, name
        started = start_platform(children, PRODUCT_KEY, name=name)
        self.proc, self.url, self.mqtt_port = started.proc, started.url, started.mqtt_port
        self.uplink_file = started.dir / "uplink.jsonl"

    def data(self, path):
        status, body = http_get(self.url + path, timeout=30)
        if status != 200:
            raise RuntimeError(f"platform-sim {path}: status {status}")
        return json.loads(body)["data"]

    def fleet(self):
        return self.data("/sim/fleet")

    def devices(self):
        return self.data("/sim/devices")

    def anomalies(self, since=0):
        return self.data(f"/sim/anomalies?since={since}")

    def client_ids(self):
        """Device code -> MQTT client id of every connected gateway."""
        return {g["deviceCode"]: g["clientId"] for g in self.data("/sim/gateways")}


class UplinkTail:
    """The platform's uplink log, read as it grows: every whole line, parsed."""

    def __init__(self, path):
        self.path, self.offset, self.rest = Path(path), 0, b""

    def read(self):
        """The entries logged since the last call, oldest first."""
        try:
            with self.path.open("rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(chunk)
        lines = (self.rest + chunk).split(b"\n")
        self.rest = lines.pop()
        return [json.loads(line) for line in lines if line]


class Gateway:
    """One gateway process of the fleet, started by start() and again after a kill."""

    def __init__(self, children, binary, platform_url, name, extra=None):
        self.children, self.binary, self.name = children, binary, name
        self.dir = children.dir / name
        self.dir.mkdir(exist_ok=True)
        self.port, self.status_port = steady_port(), steady_port()
        self.device_code = name
        self.settings = {
            "Server.RunMode": "WARNING", "Server.Addr": "127.0.0.1", "Server.Port": self.port,
            "Server.StatusAddr": f"127.0.0.1:{self.status_port}",
            "Server.ProxyProtocol": True,
            "Nimbra.Server": platform_url, "Nimbra.ProductKey": PRODUCT_KEY,
            "Nimbra.DeviceCode": self.device_code, **(extra or {})}
        gateway_config(self.dir / "config.toml", self.settings)
        self.proc, self.starts = None, 0

    def start(self, timeout=30.0):
        """Starts the process; True once its terminal port and status endpoint listen."""
        self.starts += 1
        out = open(self.dir / f"stdout.{self.starts}", "wb")
        self.proc = self.children.spawn([self.binary, "--config-dir", str(self.dir)],
                                        f"{self.name}/run{self.starts}", stdout=out, cwd=self.dir)
        return (wait_port(self.port, timeout, alive=self.alive)
                and wait_port(self.status_port, timeout, alive=self.alive))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def drain(self):
        os.kill(self.proc.pid, signal.SIGUSR1)

    def status(self, path):
        return http_get(f"http://127.0.0.1:{self.status_port}{path}")

    def metric(self, name):
        return metric(self.status_port, name)

    def payloads(self, run=None):
        """The JSON of every "payload:" line of one run of the process (default: the last)."""
        text = (self.dir / f"stdout.{run or self.starts}").read_bytes()
        out = []
        for line in text.split(b"\n"):
            at = line.find(b"payload:")
            if at >= 0:
                try:
                    out.append(json.loads(line[at + len(b"payload:"):]))
                except ValueError:
                    pass
        return out


class Haproxy:
    """HAProxy with docs/haproxy.cfg in front of three gateways, on loopback."""

    def __init__(self, children, gateways, maxconn, config=HAPROXY_CFG, name="haproxy"):
        if len(gateways) != len(HAPROXY_SERVERS):
            raise ValueError(f"the configuration has {len(HAPROXY_SERVERS)} servers")
        if not shutil.which("haproxy"):
            raise RuntimeError("haproxy is not installed (scripts/setup.sh installs it)")
        self.port = steady_port()
        self.socket_path = children.dir / "haproxy-admin.sock"
        env = dict(os.environ, FLEET_BIND=f"127.0.0.1:{self.port}", FLEET_LOG="stdout",
                   FLEET_ADMIN_SOCKET=str(self.socket_path), FLEET_MAXCONN=str(maxconn))
        for server, gw in zip(HAPROXY_SERVERS, gateways):
            env[server.upper()] = f"127.0.0.1:{gw.port}"
            env[f"{server.upper()}_STATUS"] = str(gw.status_port)
        self.servers = dict(zip(HAPROXY_SERVERS, gateways))
        self.proc = children.spawn(["haproxy", "-db", "-f", str(config)], name, env=env)
        if not wait_port(self.port, 10, alive=lambda: self.proc.poll() is None):
            raise RuntimeError(f"haproxy did not start: {children.stderr_tail(name)}")
        if not wait_until(self.socket_path.exists, 10):
            raise RuntimeError("haproxy's admin socket did not appear")

    def command(self, text):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(str(self.socket_path))
            s.sendall(text.encode() + b"\n")
            chunks = []
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks).decode()

    def stats(self):
        """{(backend, server): {"status": "UP"/"DOWN"/..., "sessions": N}} of the servers."""
        text = self.command("show stat").lstrip("# ")
        out = {}
        for row in csv.DictReader(io.StringIO(text)):
            if row.get("svname") in HAPROXY_SERVERS:
                out[(row["pxname"], row["svname"])] = {
                    "status": row["status"], "sessions": int(row["scur"] or 0)}
        return out

    def all_up(self, backend):
        states = self.stats()
        return all(states.get((backend, s), {}).get("status") == "UP" for s in HAPROXY_SERVERS)
