#!/usr/bin/env python3
"""Quick listings beside slow ones: does a listing of 200,000 rows hold up the short listings
of other patients?

Starts a private PostgreSQL 15 cluster (loopback only) and the service, seeds one patient with
--big appointments and --quick patients with a few each, then for each DB_PREPARED_STATEMENTS
mode (a fresh service each) runs --quick clients listing their own short list alone for
--seconds, then the same beside --slow clients listing the big patient, and reports the quick
listings' p50/p99 alone and beside the slow ones and their ratio. Every wait is bounded and
everything started is stopped on the way out.

    python3 bench/slow_listing.py [BINARY] [--big 200000] [--quick 40] [--slow 3] [--seconds 20]
                                  [--modes true,false] [--rate 0] [--json FILE]
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "soak"))
from harness import ROOT, Closed, Cluster, Http, Service, Stack, free_port, log, percentile, terminate_on_sigterm  # noqa: E402

DB = "talvora_slow_listing"
PASSWORD = "slow-listing-password"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binary", nargs="?", type=Path, default=ROOT / "build/release/talvora")
    p.add_argument("--big", type=int, default=200_000, help="appointments of the big patient")
    p.add_argument("--few", type=int, default=5, help="appointments of each quick patient")
    p.add_argument("--quick", type=int, default=40, help="clients listing short lists (one patient each)")
    p.add_argument("--slow", type=int, default=3, help="clients listing the big patient")
    p.add_argument("--seconds", type=float, default=20, help="length of each phase (at most 600)")
    p.add_argument("--warm-up", type=float, default=3)
    p.add_argument("--rate", type=float, default=0, help="quick listings per second overall; 0: as fast as they go")
    p.add_argument("--modes", default="true,false", help="DB_PREPARED_STATEMENTS values to run, in order")
    p.add_argument("--timeout", type=float, default=30, help="client-side time-out of a request, seconds")
    p.add_argument("--json", type=Path, help="also write the figures here")
    a = p.parse_args(argv)
    a.binary = a.binary.resolve()
    a.modes = [m.strip() for m in a.modes.split(",") if m.strip()]
    if any(m not in ("true", "false") for m in a.modes) or not a.modes:
        p.error("--modes is a comma list of true and false")
    if not 0 < a.seconds <= 600 or a.quick < 1 or a.slow < 0 or a.big < 1 or a.few < 1:
        p.error("bad sizes")
    return a


def seed(cluster: Cluster, service: Service, quick: int, big: int, few: int) -> list[str]:
    """One patient registered through the service (its hash is copied to the others, so seeding
    costs a single bcrypt hash), the big one first. Returns the e-mail addresses, big first."""
    import urllib.request
    emails = [f"slow-{i}@example.test" for i in range(quick + 1)]
    body = json.dumps({"name": "Slow 0", "email": emails[0], "password": PASSWORD}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{service.port}/register", body,
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        if r.status != 201:
            raise RuntimeError(f"registration answered {r.status}")
    cluster.psql(DB, """
        INSERT INTO patient (name, email, password, created_at, updated_at)
        SELECT 'Slow ' || n, 'slow-' || n || '@example.test', p.password, now(), now()
        FROM generate_series(1, :quick) n, (SELECT password FROM patient WHERE email = 'slow-0@example.test') p;
        INSERT INTO appointment (patient_id, date_time)
        SELECT p.id, timestamptz '2031-01-01 00:00:00+00' + n * interval '1 minute'
        FROM patient p, generate_series(1, :big) n WHERE p.email = 'slow-0@example.test';
        INSERT INTO appointment (patient_id, date_time)
        SELECT p.id, timestamptz '2031-01-01 00:00:00+00' + n * interval '1 day'
        FROM patient p, generate_series(1, :few) n WHERE p.email <> 'slow-0@example.test';
        ANALYZE;
    """, timeout=600, variables=dict(quick=quick, big=big, few=few))
    return emails


async def sign_in(port: int, emails: list[str]) -> list[str]:
    gate = asyncio.Semaphore(8)

    async def one(email):
        async with gate:
            http = Http(port)
            try:
                body = json.dumps({"email": email, "password": PASSWORD}).encode()
                status, answer = await asyncio.wait_for(http.request("POST", "/login", body), 120)
                if status != 200:
                    raise RuntimeError(f"sign-in answered {status}")
                return json.loads(answer)["token"]
            finally:
                http.close()
    return list(await asyncio.gather(*(one(e) for e in emails)))


class Pacer:
    def __init__(self, rate):
        self.interval = 1 / rate if rate > 0 else 0
        self.next = time.monotonic()

    async def wait(self):
        if self.interval:
            now = time.monotonic()
            slot = max(self.next, now)
            self.next = slot + self.interval
            if slot > now:
                await asyncio.sleep(slot - now)


async def lister(port, token, until, latencies, sizes, failures, timeout, pacer=None):
    http = Http(port)
    try:
        while time.monotonic() < until:
            if pacer:
                await pacer.wait()
            began = time.monotonic()
            try:
                status, body = await asyncio.wait_for(http.request("GET", "/appointments", None, token), timeout)
            except asyncio.TimeoutError:
                http.close()
                status, body = 0, b""
            except (Closed, ConnectionError):
                status, body = -1, b""
            elapsed = time.monotonic() - began
            if status == 200:
                latencies.append(elapsed)
                sizes.append(len(body))
            else:
                failures[status] = failures.get(status, 0) + 1
                if status == -1:
                    await asyncio.sleep(0.05)
    finally:
        http.close()


async def phase(a, port, tokens, with_slow: bool, seconds: float) -> dict:
    until = time.monotonic() + seconds
    quick_lat, quick_sizes, quick_fail = [], [], {}
    slow_lat, slow_sizes, slow_fail = [], [], {}
    pacer = Pacer(a.rate)
    tasks = [lister(port, tokens[1 + i], until, quick_lat, quick_sizes, quick_fail, a.timeout, pacer)
             for i in range(a.quick)]
    if with_slow:
        tasks += [lister(port, tokens[0], until, slow_lat, slow_sizes, slow_fail, a.timeout) for _ in range(a.slow)]
    await asyncio.gather(*tasks)
    quick_lat.sort()
    slow_lat.sort()
    return dict(quick=dict(count=len(quick_lat), p50_ms=percentile(quick_lat, 50) * 1e3,
                           p99_ms=percentile(quick_lat, 99) * 1e3, failures=quick_fail),
                slow=dict(count=len(slow_lat), p50_ms=percentile(slow_lat, 50) * 1e3,
                          max_ms=(slow_lat[-1] * 1e3 if slow_lat else float("nan")),
                          bytes=(slow_sizes[0] if slow_sizes else 0), failures=slow_fail))


async def run(a, work: Path, stack: Stack) -> int:
    cluster = Cluster(work / "pgdata", free_port())
    stack.push(cluster.stop)
    log(f"PostgreSQL 15 in {cluster.data} on 127.0.0.1:{cluster.port}")
    cluster.start()
    cluster.apply_schema(DB, ROOT / "db/schema.sql")
    secret = os.urandom(24).hex()
    binary = work / "talvora"  # a copy: a rebuild during the run changes nothing
    shutil.copy2(a.binary, binary)
    results = {}
    emails = tokens = None
    for mode in a.modes:
        service = Service(binary, work, dict(DB_PORT=str(cluster.port), DB_USER="postgres", DB_NAME=DB,
                                               JWT_SECRET=secret, DB_PREPARED_STATEMENTS=mode))
        stack.push(service.stop)
        service.start()
        if emails is None:
            log(f"seeding: one patient with {a.big} appointments, {a.quick} with {a.few}")
            emails = seed(cluster, service, a.quick, a.big, a.few)
            log("signing in")
            tokens = await sign_in(service.port, emails)  # the tokens outlive the service (same secret)
        log(f"DB_PREPARED_STATEMENTS={mode}: warm-up, then {a.quick} quick clients alone for {a.seconds:g} s")
        await phase(a, service.port, tokens, True, a.warm_up)
        alone = await phase(a, service.port, tokens, False, a.seconds)
        log(f"DB_PREPARED_STATEMENTS={mode}: the same beside {a.slow} clients listing the big patient")
        beside = await phase(a, service.port, tokens, True, a.seconds)
        service.stop()
        results[mode] = dict(alone=alone, beside=beside,
                             p99_ratio=beside["quick"]["p99_ms"] / alone["quick"]["p99_ms"],
                             p50_ratio=beside["quick"]["p50_ms"] / alone["quick"]["p50_ms"])
    print(f"\nQuick listings ({a.quick} clients, {a.few} rows each) alone and beside {a.slow} clients listing "
          f"{a.big} rows; {a.seconds:g} s each; {'as fast as they go' if a.rate <= 0 else f'{a.rate:g}/s'}")
    print(f"{'prepared':<9} {'alone p50':>10} {'alone p99':>10} {'beside p50':>11} {'beside p99':>11} "
          f"{'p99 ratio':>9} {'quick n':>15} {'slow n':>7} {'slow p50':>9} {'slow MB':>8}  failures")
    for mode, r in results.items():
        al, be = r["alone"], r["beside"]
        fails = {k: v for k, v in (("alone", al["quick"]["failures"]), ("beside", be["quick"]["failures"]),
                                   ("slow", be["slow"]["failures"])) if v}
        print(f"{mode:<9} {al['quick']['p50_ms']:>8.2f}ms {al['quick']['p99_ms']:>8.2f}ms {be['quick']['p50_ms']:>9.2f}ms "
              f"{be['quick']['p99_ms']:>9.2f}ms {r['p99_ratio']:>8.2f}x {al['quick']['count']:>7}/{be['quick']['count']:<7} "
              f"{be['slow']['count']:>7} {be['slow']['p50_ms']:>7.0f}ms {be['slow']['bytes'] / 1e6:>8.1f}  {fails or '-'}")
    if a.json:
        a.json.write_text(json.dumps(results, indent=1))
    return 0


def main(argv):
    a = parse_args(argv)
    if not os.access(a.binary, os.X_OK):
        print(f"slow_listing: no service binary at {a.binary}", file=sys.stderr)
        return 2
    terminate_on_sigterm()
    work = Path(tempfile.mkdtemp(prefix="talvora-slow-listing.", dir="/tmp"))
    work.chmod(0o755)
    with Stack() as stack:
        stack.push(lambda: shutil.rmtree(work, ignore_errors=True))
        try:
            return asyncio.run(run(a, work, stack))
        except KeyboardInterrupt:
            log("interrupted: stopping what was started")
            return 130
        except Exception as e:
            log(f"the scene could not run: {e!r}")
            return 2


if __name__ == "__main__":
    random.seed()
    sys.exit(main(sys.argv[1:]))
