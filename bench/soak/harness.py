"""What the soak and the benchmark scenes share: a private PostgreSQL cluster, the service, and a
small HTTP/1.1 keep-alive client for asyncio. Python 3 standard library only.

Every wait here is bounded, and everything started is remembered by process id so that `Stack`
can stop it on the way out, also after a failure or Ctrl-C.
"""
from __future__ import annotations

import asyncio
import json
import math
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PG_SH = ROOT / "scripts" / "pg.sh"
PG_BIN = Path(os.environ.get("TALVORA_PG_BIN", "/usr/lib/postgresql/15/bin"))


def log(message: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(ordered: list[float], p: float) -> float:
    """Nearest rank over an already sorted list: the smallest value with at least p percent of
    the values at or below it."""
    if not ordered:
        return math.nan
    return ordered[max(1, math.ceil(p / 100 * len(ordered))) - 1]


def terminate_on_sigterm() -> None:
    """SIGTERM unwinds like Ctrl-C, so the same clean-up runs."""
    def raise_interrupt(_signum, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, raise_interrupt)


class Cluster:
    """A private cluster run through scripts/pg.sh (fsync as the script leaves it: on)."""

    def __init__(self, data: Path, port: int):
        self.data = data
        self.port = port
        self.started = False

    @property
    def log_path(self) -> Path:
        return self.data / "server.log"

    def start(self) -> None:
        self.started = True
        subprocess.run(["bash", str(PG_SH), "start", str(self.data), str(self.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=180)

    def stop(self) -> None:
        if not self.started:
            return
        self.resume()  # a stopped cluster cannot shut down
        try:
            subprocess.run(["bash", str(PG_SH), "stop", str(self.data)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=90)
        except subprocess.TimeoutExpired:
            pid = self.postmaster_pid()
            if pid:
                os.kill(pid, signal.SIGQUIT)  # PostgreSQL's immediate shutdown
        self.started = False

    def apply_schema(self, db: str, file: Path) -> None:
        subprocess.run(["bash", str(PG_SH), "apply-schema", str(self.port), db, str(file)],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)

    def psql_args(self, db: str, *extra: str) -> list[str]:
        return [str(PG_BIN / "psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                "-p", str(self.port), "-U", "postgres", "-d", db, *extra]

    def psql(self, db: str, sql: str, timeout: float = 60, variables: dict | None = None) -> str:
        """Runs SQL through psql; psql variables (`:'name'`) carry any value into the text."""
        extra = []
        for name, value in (variables or {}).items():
            extra += ["-v", f"{name}={value}"]
        result = subprocess.run(self.psql_args(db, *extra), input=sql, capture_output=True,
                                text=True, timeout=timeout, env=dict(os.environ, PGCONNECT_TIMEOUT="10"))
        if result.returncode != 0:
            raise RuntimeError(f"psql failed: {result.stderr.strip()}")
        return result.stdout

    async def apsql(self, db: str, sql: str, timeout: float = 30) -> tuple[bool, str]:
        """psql from the event loop, bounded: (succeeded, output or error)."""
        proc = await asyncio.create_subprocess_exec(
            *self.psql_args(db), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, env=dict(os.environ, PGCONNECT_TIMEOUT="5"))
        try:
            out, err = await asyncio.wait_for(proc.communicate(sql.encode()), timeout)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
            return False, f"timed out after {timeout} s"
        except asyncio.CancelledError:
            proc.kill()
            raise
        if proc.returncode != 0:
            return False, err.decode(errors="replace").strip()
        return True, out.decode(errors="replace")

    def postmaster_pid(self) -> int | None:
        try:
            return int((self.data / "postmaster.pid").read_text().split("\n", 1)[0])
        except (OSError, ValueError):
            return None

    def pids(self) -> list[int]:
        """The postmaster and its children."""
        main = self.postmaster_pid()
        if main is None:
            return []
        found = [main]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            # The command name may hold blanks; the parent's id is the second field after it.
            if int(stat.rsplit(")", 1)[1].split()[1]) == main:
                found.append(int(entry))
        return found

    def suspend(self) -> list[int]:
        self.stopped = self.pids()
        for pid in self.stopped:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        return self.stopped

    def resume(self) -> None:
        for pid in getattr(self, "stopped", []):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.stopped = []

    def count_in_log(self, text: str) -> int:
        try:
            with open(self.log_path, errors="replace") as f:
                return sum(line.count(text) for line in f)
        except OSError:
            return 0

    def log_errors(self) -> dict[str, int]:
        """ERROR lines of the server log by message (their first 70 characters)."""
        counts: dict[str, int] = {}
        try:
            with open(self.log_path, errors="replace") as f:
                for line in f:
                    at = line.find("ERROR:")
                    if at >= 0:
                        message = line[at + 6:].strip()[:70]
                        counts[message] = counts.get(message, 0) + 1
        except OSError:
            pass
        return counts


class Service:
    """The service binary on loopback, its request log in a file."""

    def __init__(self, binary: Path, work: Path, env: dict[str, str], keep_request_log: bool = False):
        self.binary = binary
        self.work = work
        self.keep_request_log = keep_request_log
        self.port = free_port()
        self.admin_port = free_port()
        self.env = dict(os.environ, SERVER_PORT=str(self.port), ADMIN_PORT=str(self.admin_port),
                        DB_HOST="127.0.0.1", DB_SSLMODE="disable", **env)
        self.proc: subprocess.Popen | None = None
        self.starts = 0

    @property
    def pid(self) -> int | None:
        return self.proc.pid if self.proc else None

    def start(self, timeout: float = 60) -> float:
        """Starts it and waits until /readyz answers 200; returns the seconds that took."""
        self.starts += 1
        began = time.monotonic()
        # The request log (standard output) of a long run is large: kept only when asked for.
        out_path = self.work / f"service-{self.starts}.out" if self.keep_request_log else os.devnull
        with open(out_path, "wb") as out, open(self.work / f"service-{self.starts}.err", "wb") as err:
            self.proc = subprocess.Popen([str(self.binary)], env=self.env, stdout=out, stderr=err,
                                         cwd=self.work)
        while not self.ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"the service ended with status {self.proc.returncode}; see "
                                   f"{self.work}/service-{self.starts}.err")
            if time.monotonic() - began > timeout:
                raise RuntimeError(f"the service was not ready within {timeout} s")
            time.sleep(0.05)
        return time.monotonic() - began

    def ready(self) -> bool:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.admin_port}/readyz", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def metrics(self, timeout: float = 2) -> dict[str, float]:
        """The unlabelled and pool gauges of /metrics (name{labels} -> value); empty when it
        does not answer in time."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.admin_port}/metrics",
                                        timeout=timeout) as r:
                text = r.read().decode(errors="replace")
        except OSError:
            return {}
        values = {}
        for line in text.splitlines():
            if line.startswith("#") or not line.startswith(("talvora_db_", "process_", "talvora_http_open",
                                                            "talvora_http_requests_in")):
                continue
            name, _, value = line.rpartition(" ")
            try:
                values[name] = float(value)
            except ValueError:
                pass
        return values

    def kill(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)

    def resident_kib(self) -> int | None:
        try:
            for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        except (OSError, TypeError):
            pass
        return None

    def half_closed_sockets(self) -> int:
        """The service's connections whose client has closed and the service not
        (CLOSE_WAIT on its public port)."""
        count = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = Path(table).read_text().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                if fields[3] == "08" and int(fields[1].rsplit(":", 1)[1], 16) == self.port:
                    count += 1
        return count

    def open_fds(self) -> int | None:
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except (OSError, TypeError):
            return None


class Closed(Exception):
    """The connection closed before a whole answer came."""


class Http:
    """One keep-alive HTTP/1.1 connection to loopback; reconnects on the next request after a
    close. The caller bounds each request (asyncio.wait_for) and calls close() when it gives up."""

    def __init__(self, port: int):
        self.port = port
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None
        self.opened_at = 0.0  # wall clock of the current connection's opening

    async def connect(self) -> None:
        try:
            self.opened_at = time.time()
            self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port,
                                                                     limit=1 << 20)
        except OSError as e:
            raise ConnectionError(str(e)) from e

    def close(self) -> None:
        """Closes as a browser would (FIN, not reset), so that a service that never closes its
        side shows it as a half-closed socket."""
        if self.writer is not None:
            self.writer.transport.close()
        self.reader = self.writer = None

    async def request(self, method: str, path: str, body: bytes | None = None,
                      token: str | None = None) -> tuple[int, bytes]:
        """Sends one request; returns (status, body). Raises ConnectionError when it could not
        connect (nothing was sent) and Closed when the connection ended before the answer."""
        if self.writer is None:
            await self.connect()
        head = [f"{method} {path} HTTP/1.1", "Host: soak.local"]
        if token:
            head.append(f"Authorization: Bearer {token}")
        if body is not None:
            head += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
        data = ("\r\n".join(head) + "\r\n\r\n").encode() + (body or b"")
        try:
            self.writer.write(data)
            await self.writer.drain()
            head = await self.reader.readuntil(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            status = int(lines[0].split(b" ", 2)[1])
            length, chunked, close = 0, False, False
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value.strip())
                elif name == b"transfer-encoding" and b"chunked" in value.lower():
                    chunked = True
                elif name == b"connection" and b"close" in value.lower():
                    close = True
            if chunked:
                parts = []
                while True:
                    size = int((await self.reader.readline()).split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while (await self.reader.readline()) not in (b"\r\n", b"\n", b""):
                            pass
                        break
                    parts.append(await self.reader.readexactly(size))
                    await self.reader.readexactly(2)
                payload = b"".join(parts)
            else:
                payload = await self.reader.readexactly(length) if length else b""
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, OSError, ValueError,
                IndexError) as e:
            self.close()
            raise Closed(str(e)) from e
        if close:
            self.close()
        return status, payload


async def register_and_sign_in(http: "Http", name: str, email: str, password: str) -> str:
    """Registers a patient and signs it in once (each costs the service a bcrypt hash); gives its
    token. Each request is bounded; an unexpected answer raises."""
    body = json.dumps({"name": name, "email": email, "password": password}).encode()
    status, answer = await asyncio.wait_for(http.request("POST", "/register", body), 60)
    if status != 201:
        raise RuntimeError(f"registering {email} answered {status}: {answer[:200]!r}")
    body = json.dumps({"email": email, "password": password}).encode()
    status, answer = await asyncio.wait_for(http.request("POST", "/login", body), 60)
    if status != 200:
        raise RuntimeError(f"signing {email} in answered {status}: {answer[:200]!r}")
    return json.loads(answer)["token"]


class Stack:
    """Stops what was started, last first: `with Stack() as stack: stack.push(cluster.stop)`."""

    def __init__(self):
        self.undo = []

    def push(self, action) -> None:
        self.undo.append(action)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        while self.undo:
            action = self.undo.pop()
            try:
                action()
            except BaseException as e:  # keep stopping the rest, Ctrl-C included
                log(f"clean-up step failed: {e!r}")
        return False
