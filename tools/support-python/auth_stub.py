#!/usr/bin/env python3
"""The platform's device API, as far as a gateway needs it to reach a broker.

Registration hands out an identity per device code (the first one 500, the next 501, ...,
so that several gateways get MQTT client ids of their own); every authentication a fresh
token and the address of the broker given on the command line (a local mosquitto in the
benchmarks and the fault soak).
Writes the port it listens on to --port-file once it is ready.

    auth_stub.py --broker 127.0.0.1:1883 [--port 0] [--port-file FILE]
"""
import argparse
import json
import os
import secrets
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FIRST_DEVICE_ID = 500
DEVICE_SECRET = "bench-secret"


class Handler(BaseHTTPRequestHandler):
    broker = ""
    ids = {}  # device code -> device id
    lock = threading.Lock()

    @classmethod
    def device_id(cls, code):
        with cls.lock:
            return cls.ids.setdefault(code, FIRST_DEVICE_ID + len(cls.ids))

    def log_message(self, *args):  # quiet: the benchmarks read our output
        pass

    def answer(self, status, body):
        text = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.answer(400, {"code": 400, "message": "malformed JSON"})
        if self.path == "/v1/devices/registration":
            return self.answer(200, {"code": 0, "message": "ok", "data": {
                "device_id": self.device_id(str(request.get("device_code", "bench"))),
                "device_secret": DEVICE_SECRET,
                "device_key": "bench-key",
                "device_identifier": request.get("device_code", "bench"),
            }})
        if self.path == "/v1/devices/authentication":
            with self.lock:
                known = request.get("device_id") in self.ids.values()
            if not known or request.get("device_secret") != DEVICE_SECRET:
                return self.answer(401, {"code": 401, "message": "wrong secret"})
            return self.answer(200, {"code": 0, "message": "ok", "data": {
                "access_token": secrets.token_hex(16),
                "access_addr": self.broker,
            }})
        return self.answer(404, {"code": 404, "message": "not found"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--broker", required=True, help="host:port handed out as access_addr")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    Handler.broker = args.broker
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
