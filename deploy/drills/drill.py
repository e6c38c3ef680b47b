"""What the failover and restore drills share: installing the Debian package a drill needs (or
saying what to install and skipping), running PostgreSQL's programs as the `postgres` OS user
when we are root, and a booking and listing load whose every answer is kept, so that what was
acknowledged can be checked against what the database holds. Python 3 standard library only.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "soak"))
from harness import ROOT, Closed, Http, log, register_and_sign_in  # noqa: E402,F401

PG_BIN = Path(os.environ.get("TALVORA_PG_BIN", "/usr/lib/postgresql/15/bin"))
SERVER_USER = "postgres"
# The exit status that tells scripts/test.sh the drill could not run here (a package missing
# and no way to install it): reported as skipped, not as failed.
SKIPPED = 77


def drill_arguments(description: str, ports: str, kept: str) -> argparse.ArgumentParser:
    """The options every drill takes: the service binary, its clusters' ports (`ports` says
    which), its working directory, and whether to leave it behind (`kept` says what it holds)."""
    p = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", type=Path, default=ROOT / "build/release/talvora")
    p.add_argument("--ports", help=ports)
    p.add_argument("--work", type=Path, help="an empty directory (default: a new one under /var/tmp)")
    p.add_argument("--keep", action="store_true", help=f"leave the directory ({kept}) behind")
    return p


def built_binary(path: Path) -> Path | None:
    """The binary's absolute path (the service runs in the drill's directory), or None after
    saying it is missing."""
    path = path.resolve()
    if not path.exists():
        print(f"no binary at {path}: build the release preset first", file=sys.stderr)
        return None
    return path


def is_root() -> bool:
    return os.geteuid() == 0


def ensure_package(package: str, program: str) -> None:
    """Installs `package` with apt-get (as root, or through sudo) when `program` is missing;
    without either, says what to install and exits with SKIPPED."""
    if shutil.which(program):
        return
    if is_root():
        command = ["apt-get", "install", "-y", "--no-install-recommends", package]
    elif shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"],
                                                 capture_output=True).returncode == 0:
        command = ["sudo", "-n", "apt-get", "install", "-y", "--no-install-recommends", package]
    else:
        print(f"SKIPPED: {program} is missing; install the Debian package {package} "
              f"(apt-get install {package}) as root and run again", flush=True)
        sys.exit(SKIPPED)
    log(f"installing {package}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(command, env=env, stdout=subprocess.DEVNULL, timeout=600).returncode != 0:
        # The package lists may be stale on a fresh machine.
        update = command[:command.index("install")] + ["update"]
        subprocess.run(update, env=env, stdout=subprocess.DEVNULL, timeout=600, check=True)
        subprocess.run(command, env=env, stdout=subprocess.DEVNULL, timeout=600, check=True)
    if not shutil.which(program):
        raise RuntimeError(f"{package} is installed but {program} is still missing")


def as_server(args: list[str]) -> list[str]:
    """The command as the server's OS user when we are root (PostgreSQL refuses root)."""
    if not is_root():
        return args
    return ["runuser", "-u", SERVER_USER, "--", *args]


def own_for_server(path: Path) -> None:
    """A directory the server's OS user may write (root runs the servers as that user); its
    parents are left world-searchable."""
    path.mkdir(parents=True, exist_ok=True)
    os.chmod(path, 0o755)
    if is_root():
        shutil.chown(path, SERVER_USER, SERVER_USER)


def psql(port: int, sql: str, db: str = "postgres", timeout: float = 30,
         user: str = SERVER_USER) -> str:
    result = subprocess.run(
        [str(PG_BIN / "psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
         "-p", str(port), "-U", user, "-d", db],
        input=sql, capture_output=True, text=True, timeout=timeout,
        env=dict(os.environ, PGCONNECT_TIMEOUT="5"))
    if result.returncode != 0:
        raise RuntimeError(f"psql on port {port} failed: {result.stderr.strip()}")
    return result.stdout


def stored_bookings(port: int, db: str, user: str = SERVER_USER) -> dict[tuple[str, str], int]:
    """(patient's e-mail, instant in UTC) -> how many rows hold it."""
    rows = psql(port, "SELECT p.email, to_char(a.date_time AT TIME ZONE 'UTC', "
                      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), count(*) FROM appointment a "
                      "JOIN patient p ON p.id = a.patient_id GROUP BY 1, 2", db=db, timeout=60,
                user=user)
    stored: dict[tuple[int, str], int] = {}
    for line in rows.splitlines():
        email, instant, count = line.split("|")
        stored[(email, instant)] = int(count)
    return stored


@dataclass
class Booking:
    email: str
    instant: str          # RFC 3339, UTC
    sent: float           # monotonic seconds
    answered: float
    status: int           # HTTP status; 0: no answer in time, -1: closed, -2: not sent


@dataclass
class Load:
    """Clients that book, each for a patient of its own, a fresh instant every time (so each
    booking is told apart in the database), and list now and then."""
    port: int
    patients: int = 8
    timeout: float = 10
    tokens: list[str] = field(default_factory=list)
    emails: list[str] = field(default_factory=list)
    bookings: list[Booking] = field(default_factory=list)
    listings: dict[str, int] = field(default_factory=dict)
    counter: int = 0
    run_id: str = field(default_factory=lambda: str(int(time.time() * 1000)))

    async def sign_up(self) -> None:
        async def one(i: int) -> tuple[str, str]:
            http = Http(self.port)
            email = f"drill-{self.run_id}-{i}@example.com"
            try:
                return await register_and_sign_in(http, f"Drill {i}", email, "drill-pass"), email
            finally:
                http.close()
        results = await asyncio.gather(*(one(i) for i in range(self.patients)))
        self.tokens = [token for token, _ in results]
        self.emails = [email for _, email in results]

    def next_instant(self) -> str:
        # Whole minutes from a fixed future day: every booking of the run has its own.
        self.counter += 1
        at = datetime(2031, 1, 1, tzinfo=timezone.utc) + timedelta(minutes=self.counter)
        return at.strftime("%Y-%m-%dT%H:%M:%SZ")

    async def client(self, i: int, until: float, list_every: int = 4) -> None:
        http = Http(self.port)
        n = 0
        try:
            while time.monotonic() < until:
                n += 1
                if n % list_every == 0:
                    status = await self.request(http, "GET", "/appointments", None, self.tokens[i])
                    self.listings[str(status)] = self.listings.get(str(status), 0) + 1
                    continue
                instant = self.next_instant()
                body = json.dumps({"date_time": instant}).encode()
                sent = time.monotonic()
                status = await self.request(http, "POST", "/appointments", body, self.tokens[i])
                self.bookings.append(Booking(self.emails[i], instant, sent, time.monotonic(), status))
                if status != 201:
                    await asyncio.sleep(0.05)  # no tight loop against a service that refuses
        finally:
            http.close()

    async def request(self, http: Http, method: str, path: str, body: bytes | None, token: str) -> int:
        try:
            status, _ = await asyncio.wait_for(http.request(method, path, body, token), self.timeout)
            return status
        except asyncio.TimeoutError:
            http.close()
            return 0
        except ConnectionError:
            http.close()
            return -2
        except Closed:
            return -1

    async def run(self, seconds: float) -> None:
        until = time.monotonic() + seconds
        await asyncio.gather(*(self.client(i, until) for i in range(self.patients)))


def judge(bookings: list[Booking], stored: dict[tuple[str, str], int], since: float,
          fault_at: float | None) -> dict:
    """Acknowledged bookings against what the database holds, and how long bookings failed."""
    acknowledged = [b for b in bookings if b.status == 201]
    failed = [b for b in bookings if b.status != 201]
    missing = [b for b in acknowledged if stored.get((b.email, b.instant), 0) == 0]
    ours = {(b.email, b.instant) for b in bookings}
    duplicated = sum(count - 1 for key, count in stored.items() if key in ours and count > 1)
    error_but_stored = [b for b in failed if stored.get((b.email, b.instant), 0) > 0]
    stored_ours = sum(count for key, count in stored.items() if key in ours)
    # The longest time without a successful booking: between the answers of successive
    # acknowledged bookings, from the start of the load.
    moments = [since] + sorted(b.answered for b in acknowledged)
    longest = max((b - a for a, b in zip(moments, moments[1:])), default=float("nan"))
    # Counted from the fault: until the end of the longest pause in successful bookings that
    # ended after it (the outage the fault caused; a lone error before it does not count).
    recovered = None
    if fault_at is not None:
        after = [(b - a, b) for a, b in zip(moments, moments[1:]) if b >= fault_at]
        recovered = max(after)[1] - fault_at if after else None
    statuses: dict[str, int] = {}
    for b in failed:
        statuses[str(b.status)] = statuses.get(str(b.status), 0) + 1
    return {
        "sent": len(bookings),
        "acknowledged": len(acknowledged),
        "stored": stored_ours,
        "missing": len(missing),
        "duplicated": duplicated,
        "error_but_stored": len(error_but_stored),
        "errors": len(failed),
        "error_statuses": statuses,
        "longest_without_booking_s": round(longest, 2),
        "bookings_again_after_s": None if recovered is None else round(recovered, 2),
    }


def print_table(title: str, rows: list[tuple[str, object]]) -> None:
    width = max(len(name) for name, _ in rows)
    print(f"\n{title}")
    print(f"| {'figure'.ljust(width)} | value |")
    print(f"|{'-' * (width + 2)}|-------|")
    for name, value in rows:
        print(f"| {name.ljust(width)} | {value} |")
    sys.stdout.flush()
