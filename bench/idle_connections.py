#!/usr/bin/env python3
"""What idle keep-alive connections cost the service, and whether it still answers at once.

Starts the release binary against a throwaway PostgreSQL cluster (loopback only), reads its
resident size while idle, then for each mode opens N keep-alive connections that stay open:
  sent    each sent one request (GET /appointments without a token) and read its answer
  silent  each only connected
and reports the resident size per connection and the time one request on another connection
takes meanwhile. Every step is bounded in time; everything started is stopped by process id.

    python3 bench/idle_connections.py [--connections 10000] [--binary build/release/talvora]
"""

import argparse
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQUEST = b"GET /appointments HTTP/1.1\r\nHost: bench.local\r\n\r\n"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def read_answer(sock: socket.socket, deadline: float) -> bytes:
    """Reads one answer framed by Content-Length."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in data[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(data) >= end + 4 + length:
                return data[: end + 4 + length]
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the whole answer")
        data += chunk


def timed_request(port: int) -> float:
    """Seconds one request takes on a new connection."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(REQUEST)
        answer = read_answer(sock, start + 10)
    if not answer.startswith(b"HTTP/1.1 401"):
        raise RuntimeError(f"unexpected answer: {answer[:40]!r}")
    return time.monotonic() - start


def open_connections(port: int, count: int, send: bool, deadline: float) -> list:
    conns = []
    for _ in range(count):
        if time.monotonic() > deadline:
            raise RuntimeError(f"time ran out after {len(conns)} connections")
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if send:
            sock.sendall(REQUEST)
            read_answer(sock, time.monotonic() + 10)
        conns.append(sock)
    return conns


def settle(pid: int, seconds: float = 1.0) -> int:
    """The resident size once it stops moving (at most `seconds` of waiting)."""
    last = resident_kib(pid)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.2)
        now = resident_kib(pid)
        if now == last:
            break
        last = now
    return last


def start_service(binary: str, pg_port: int, work: str, deadline: float):
    http_port = free_port()
    env = dict(os.environ, SERVER_PORT=str(http_port), DB_HOST="127.0.0.1",
               DB_PORT=str(pg_port), DB_USER="postgres", DB_NAME="talvora_idle",
               DB_SSLMODE="disable", JWT_SECRET=os.urandom(24).hex())
    out = os.path.join(work, "service.out")
    with open(out, "wb") as log:
        service = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.DEVNULL)
    while True:
        with open(out, "rb") as log:
            if b"http server started" in log.read():
                return service, http_port
        if service.poll() is not None or time.monotonic() > deadline:
            stop(service)
            sys.exit("the service did not start")
        time.sleep(0.05)


def stop(service: subprocess.Popen) -> None:
    if service.poll() is None:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=10)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/talvora"))
    parser.add_argument("--max-seconds", type=float, default=180)
    args = parser.parse_args()
    deadline = time.monotonic() + args.max_seconds

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.connections + 100
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            sys.exit(f"the descriptor limit's hard value {hard} is below {wanted}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY
                                                    else hard, hard))

    work = tempfile.mkdtemp(prefix="talvora-idle.")
    os.chmod(work, 0o755)
    pgdata = os.path.join(work, "pgdata")
    pg_port = free_port()
    pg = ["bash", os.path.join(ROOT, "scripts/pg.sh")]
    service = None
    try:
        subprocess.run(pg + ["start", pgdata, str(pg_port), "--fsync-off"], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        subprocess.run(pg + ["apply-schema", str(pg_port), "talvora_idle",
                             os.path.join(ROOT, "db/schema.sql")],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        for mode, send in (("sent", True), ("silent", False)):
            # A fresh service per mode: memory the previous mode freed would hide this one's.
            service, http_port = start_service(args.binary, pg_port, work, deadline)
            timed_request(http_port)  # the first answer sets up what every answer uses
            idle = settle(service.pid)
            started = time.monotonic()
            conns = open_connections(http_port, args.connections, send, deadline)
            opened = time.monotonic() - started
            held = settle(service.pid)
            latency = min(timed_request(http_port) for _ in range(5))
            per = (held - idle) * 1024 / args.connections
            print(f"{mode:6}: idle {idle / 1024:.1f} MiB; {args.connections} connections opened "
                  f"in {opened:.1f} s, resident {held / 1024:.1f} MiB, {per / 1024:.2f} KiB per "
                  f"connection; a request on another connection meanwhile: "
                  f"{latency * 1000:.2f} ms")
            for sock in conns:
                sock.close()
            stop(service)
            service = None
        return 0
    finally:
        if service is not None:
            stop(service)
        subprocess.run(pg + ["stop", pgdata], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        subprocess.run(["rm", "-rf", work], timeout=60)


if __name__ == "__main__":
    sys.exit(main())
