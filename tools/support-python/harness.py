"""What the benchmarks and the fault soak share to run the real gateway on loopback.

- ports: free_port (the system's choice), steady_port (below the ephemeral range, for a
  listener that is started again on the same port), wait_port;
- child processes with their output in a working directory (Children), and their output
  read as it comes (StreamCounter counts a marker, LineReader hands over whole lines);
- a local mosquitto that can be killed, stopped and started again (Mosquitto);
- the local platform (tools/platform-sim), with a broker of its own or handing out that
  mosquitto (start_platform);
- the gateway's configuration file, with extra keys (gateway_config, parse_setting);
- resident memory of a process (rss_kb).
"""
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

HERE = Path(__file__).resolve().parent
PLATFORM_SIM = HERE.parent / "platform-sim" / "bin" / "platform-sim"


def free_port():
    """A loopback port that nothing listens on now, as the system picks them."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _can_listen(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            s.listen()
            return True
        except OSError:
            return False


def steady_port():
    """A free loopback port below the ephemeral range. A listener that is stopped and
    started again on its port (a restarted broker or gateway) needs one: a port of the
    ephemeral range may meanwhile be taken as the local end of an outgoing connection."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    start = low - 10000 if low > 12000 else 1024
    end = low if low > start else 65536
    for _ in range(200):
        port = random.randrange(start, end)
        if _can_listen(port):
            return port
    raise RuntimeError("no free loopback port below the ephemeral range")


def wait_port(port, timeout=10.0, alive=None):
    """True once 127.0.0.1:port accepts a connection; False after `timeout`, or at once
    when `alive()` says the process that should listen there has ended."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if alive is not None and not alive():
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def listening(port):
    """True when some socket listens on TCP port `port` of this machine (from /proc, so
    that nothing connects to it)."""
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(name).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A" and \
                    int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def rss_kb(pid):
    """VmRSS of a process in kB (0 once it has ended)."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class StreamCounter(threading.Thread):
    """Drains a child's output, counting a marker and the bytes; keeps the head of the
    text."""

    def __init__(self, stream, marker, copy=None):
        super().__init__(daemon=True)
        self.stream, self.marker, self.count, self.head = stream, marker, 0, b""
        self.bytes = 0
        self.copy = open(copy, "wb") if copy else None
        self.lock = threading.Lock()
        self.start()

    def run(self):
        tail = b""
        keep = len(self.marker) - 1
        while True:
            chunk = self.stream.read1(1 << 20) if hasattr(self.stream, "read1") \
                else self.stream.read(1 << 16)
            if not chunk:
                return
            data = tail + chunk
            if self.copy:
                self.copy.write(chunk)
            with self.lock:
                self.count += data.count(self.marker)
                self.bytes += len(chunk)
                if len(self.head) < 8192:
                    self.head += chunk[: 8192 - len(self.head)]
            # A marker cut by the chunk boundary is completed, and counted, with the next.
            tail = data[-keep:] if keep else b""

    def value(self):
        with self.lock:
            return self.count

    def totals(self):
        """The markers and the bytes counted so far, at one moment."""
        with self.lock:
            return self.count, self.bytes


class LineReader(threading.Thread):
    """Drains a child's output and calls `on_line(line, when)` for every whole line (bytes
    without the line feed; `when` is time.monotonic() at its arrival), on this thread.
    `copy` also writes everything to that file."""

    def __init__(self, stream, on_line, copy=None):
        super().__init__(daemon=True)
        self.stream, self.on_line = stream, on_line
        self.copy = open(copy, "ab") if copy else None
        self.start()

    def run(self):
        rest = b""
        while True:
            chunk = self.stream.read1(1 << 20)
            if not chunk:
                break
            now = time.monotonic()
            if self.copy:
                self.copy.write(chunk)
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            for line in lines:
                self.on_line(line, now)
        if rest:
            self.on_line(rest, time.monotonic())
        if self.copy:
            self.copy.close()


class Children:
    """Child processes whose standard error (and output, unless piped) go to files named
    after them in `dir`; stop_all() ends those still running, the last started first."""

    def __init__(self, dir):
        self.dir = Path(dir)
        self.procs = []

    def spawn(self, argv, name, stdout=None, **kw):
        err = open(self.dir / f"{name}.err", "ab")
        out = stdout if stdout is not None else open(self.dir / f"{name}.out", "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=err, **kw)
        self.procs.append((name, p))
        return p

    def stderr_tail(self, name, size=2000):
        try:
            return (self.dir / f"{name}.err").read_text(errors="replace")[-size:]
        except OSError:
            return ""

    def stop_all(self):
        for _, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)  # a stopped child cannot act on SIGTERM
                except OSError:
                    pass
                p.terminate()
        for _, p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def find_binary(given, build_dir, relative, option):
    """The path given on the command line, else build_dir/relative; exits when it is not
    an executable file, naming the option that sets it."""
    path = os.path.abspath(given or str(Path(build_dir) / relative))
    if not os.access(path, os.X_OK):
        sys.exit(f"{Path(sys.argv[0]).stem}: {path} not found (build it, or pass --{option})")
    return path


class Mosquitto:
    """A mosquitto on 127.0.0.1:`port`, started by start() and ended by kill(), term(), or
    frozen by stop() and cont(). With `persistent_subscriber` set to a client id, the
    broker's database holds that client's session: prepare() starts the broker once, lets
    `subscribe()` connect the client (clean session off) and keeps the database written at
    the broker's clean exit; every later start() begins from it, so a broker killed and
    started again already holds the subscription before any publisher comes back, and
    queues for the subscriber what arrives before it has reconnected."""

    def __init__(self, children, port, name="mosquitto", persistent_subscriber=None, log=False):
        self.children, self.port, self.name = children, port, name
        self.proc = None
        self.persistent = persistent_subscriber is not None
        self.db_dir = children.dir / f"{name}-db"
        self.template = children.dir / f"{name}-session.db"
        self.conf = children.dir / f"{name}.conf"
        lines = [f"listener {port} 127.0.0.1", "allow_anonymous true",
                 "max_queued_messages 1000000", "max_inflight_messages 0"]
        if self.persistent:
            self.db_dir.mkdir(exist_ok=True)
            # As root, mosquitto would become the user "mosquitto", who may not write here.
            lines += ["persistence true", f"persistence_location {self.db_dir}/",
                      "autosave_interval 0", f"user {pwd.getpwuid(os.getuid()).pw_name}"]
        else:
            lines += ["persistence false"]
        if log:
            lines += [f"log_dest file {children.dir / (name + '.log')}", "log_type error",
                      "log_type warning", "log_type notice", "log_type information",
                      "connection_messages true"]
        else:
            lines += ["log_dest none"]
        self.conf.write_text("\n".join(lines) + "\n")
        self.executable = shutil.which("mosquitto") or "/usr/sbin/mosquitto"

    def start(self, timeout=10.0):
        """Starts the broker (from the saved session, if any); False if it is not
        accepting connections within `timeout`."""
        if self.persistent and self.template.exists():
            shutil.copyfile(self.template, self.db_dir / "mosquitto.db")
        self.proc = self.children.spawn([self.executable, "-c", str(self.conf)], self.name)
        return wait_port(self.port, timeout, alive=self.alive)

    def prepare(self, subscribe):
        """The saved session (see the class): `subscribe()` starts the subscriber and
        returns once it has subscribed."""
        if not self.start():
            return False
        subscribe()
        self.term()
        shutil.copyfile(self.db_dir / "mosquitto.db", self.template)
        return True

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def kill(self):
        self.signal(signal.SIGKILL)
        self.proc.wait()

    def term(self):
        self.signal(signal.SIGTERM)
        self.proc.wait()

    def stop(self):
        self.signal(signal.SIGSTOP)

    def cont(self):
        self.signal(signal.SIGCONT)


def start_platform(children, product_key, broker=None, name="platform", timeout=20.0):
    """tools/platform-sim on a free loopback port, its data in children.dir / name: with
    `broker` ("host:port") the platform's device API handing out that broker (no MQTT
    listener of its own, so no token check), else with its broker on a free port too.
    Registration takes `product_key` only. Returns its process, `url`, `mqtt_port` (None
    with `broker`) and data directory `dir`; exits when it does not start."""
    data = children.dir / name
    data.mkdir(exist_ok=True)
    port_file = data / "ports.json"
    argv = ["node", str(PLATFORM_SIM), "serve", "--http-port", "0", "--product-key",
            product_key, "--data-dir", str(data), "--port-file", str(port_file), "--quiet"]
    argv += ["--broker", broker] if broker else ["--mqtt-port", "0"]
    proc = children.spawn(argv, name)
    end = time.monotonic() + timeout
    while not port_file.exists():
        if proc.poll() is not None or time.monotonic() > end:
            sys.exit(f"{Path(sys.argv[0]).stem}: platform-sim did not start: "
                     f"{children.stderr_tail(name)}")
        time.sleep(0.05)
    ports = json.loads(port_file.read_text())
    return SimpleNamespace(proc=proc, url=ports["url"], mqtt_port=ports["mqttPort"], dir=data)


def parse_setting(text):
    """"Table.Key=value" from a command line: (key, value), the value an integer, a
    boolean or else a string."""
    key, sep, value = text.partition("=")
    if not sep or "." not in key:
        raise ValueError(f"expected Table.Key=value, got {text!r}")
    if re.fullmatch(r"[+-]?\d+", value):
        return key, int(value)
    if value in ("true", "false"):
        return key, value == "true"
    return key, value


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return json.dumps(str(value))  # a JSON string is a TOML basic string


def gateway_config(path, settings):
    """Writes the gateway's config.toml from {"Table.Key": value} (the table is what comes
    before the last dot)."""
    tables = {}
    for key, value in settings.items():
        table, _, name = key.rpartition(".")
        tables.setdefault(table, {})[name] = value
    text = ""
    for table, keys in tables.items():
        text += f"[{table}]\n" + "".join(f"{k} = {_toml_value(v)}\n" for k, v in keys.items())
    Path(path).write_text(text)
