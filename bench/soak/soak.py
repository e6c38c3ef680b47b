#!/usr/bin/env python3
"""Chaos soak: the mixed booking load against the release build and a private PostgreSQL 15
cluster (fsync on), faults injected on a schedule, every answer checked against the committed
history read back from the database.

    python3 bench/soak/soak.py [BINARY] [--duration S] [--clients N] [--patients N] [--instants N]
                               [--rate RPS] [--fault-every S] [--faults LIST] [--prepared on|off]
    python3 bench/soak/soak.py --ci        # about a minute, for scripts/test.sh

Traffic goes to loopback only; every wait is bounded; everything started is stopped on the way
out (also on failure or Ctrl-C). Exit status: 0 when nothing acknowledged went missing, nothing
was stored twice, no clash was stored and every request was answered; 1 otherwise; 2 when the
run itself could not be made. bench/soak/README.md explains how answers meet the history.
"""
from __future__ import annotations

import argparse
import asyncio
import bisect
import csv
import gzip
import json
import os
import random
import shutil
import sys
import tempfile
import time
from array import array
from collections import Counter, defaultdict
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (PG_SH, ROOT, Closed, Cluster, Http, Service, Stack,  # noqa: E402
                     free_port, log, percentile, register_and_sign_in, terminate_on_sigterm)

DB = "talvora_soak"
SERVICE_ROLE = "talvora_soak_service"
KINDS = ("book", "reschedule", "cancel", "list")
BOOK, RESCHEDULE, CANCEL, LIST = range(4)
# Outcomes that are no HTTP status.
NO_ANSWER = 0    # the client's time-out ran out
CLOSED = -1      # the connection ended before the answer
NOT_SENT = -2    # no connection could be made; nothing was sent
STALE = -3       # closed unanswered on a connection opened before a kill of the service: the
                 # killed process held its other end, so the request never reached a service
OUTCOME_NAMES = {NO_ANSWER: "no answer", CLOSED: "closed", NOT_SENT: "not sent",
                 STALE: "on a connection a kill ended"}
ALL_FAULTS = ("terminate", "restart", "stop", "lock", "timeout", "kill")
CI_FAULTS = ("terminate", "restart", "stop", "lock", "kill")
EPS = 0.002  # seconds: the history's and the client's clocks are the same clock; this is rounding


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binary", nargs="?", type=Path, default=ROOT / "build/release/talvora")
    p.add_argument("--duration", type=float, help="seconds of load (default 60; at most 14400)")
    p.add_argument("--clients", type=int, help="keep-alive clients (default 200)")
    p.add_argument("--patients", type=int, help="patients the clients share (default 45)")
    p.add_argument("--instants", type=int, default=8, help="shared instants per patient (default 8)")
    p.add_argument("--rate", type=float, default=0, help="requests per second overall; 0: as fast as the clients go")
    p.add_argument("--fault-every", type=float, help="seconds between faults; 0: none (default 0)")
    p.add_argument("--faults", help=f"comma list from {','.join(ALL_FAULTS)} (default: all)")
    p.add_argument("--mix", default="book=45,reschedule=30,cancel=10,list=15",
                   help="weights of the kinds of request (default book=45,reschedule=30,cancel=10,list=15)")
    p.add_argument("--prepared", choices=("on", "off"), default="on", help="DB_PREPARED_STATEMENTS")
    p.add_argument("--timeout", type=float, default=30, help="client-side time-out of a request, seconds")
    p.add_argument("--sample-every", type=float, default=5, help="seconds between memory samples")
    p.add_argument("--seed", type=int, help="random seed (default: from the clock; printed)")
    p.add_argument("--out", type=Path, help="folder for the report and the records (default: a new one under /tmp)")
    p.add_argument("--keep-request-log", action="store_true", help="keep the service's request log")
    p.add_argument("--ci", action="store_true",
                   help="short run for the test script: 45 s, 100 clients, 20 patients, a fault every 10 s "
                        f"({','.join(CI_FAULTS)}); options given explicitly still win")
    a = p.parse_args(argv)
    a.binary = a.binary.resolve()
    preset = dict(duration=45, clients=100, patients=20, fault_every=10, faults=",".join(CI_FAULTS)) if a.ci \
        else dict(duration=60, clients=200, patients=45, fault_every=0, faults=",".join(ALL_FAULTS))
    for name, value in preset.items():
        if getattr(a, name) is None:
            setattr(a, name, value)
    try:
        weights = dict((k.strip(), float(v)) for k, v in (part.split("=") for part in a.mix.split(",")))
    except ValueError:
        p.error("--mix is a comma list of kind=weight")
    if set(weights) - set(KINDS) or any(w < 0 for w in weights.values()) or not sum(weights.values()):
        p.error(f"--mix takes weights of {', '.join(KINDS)}")
    total = sum(weights.values())
    a.mix_cumulative = []
    running = 0.0
    for kind in KINDS:
        running += weights.get(kind, 0) / total
        a.mix_cumulative.append(running)
    a.faults = [f.strip() for f in a.faults.split(",") if f.strip()]
    bad = [f for f in a.faults if f not in ALL_FAULTS]
    if bad:
        p.error(f"unknown fault(s): {', '.join(bad)}")
    if not 1 <= a.duration <= 14400:
        p.error("--duration must be between 1 and 14400 seconds")
    if a.clients < 1 or a.patients < 1 or a.instants < 2 or a.timeout <= 0:
        p.error("--clients and --patients must be positive, --instants at least 2, --timeout positive")
    if a.fault_every < 0 or (a.fault_every > 0 and not a.faults):
        p.error("--fault-every needs a non-empty --faults")
    if a.seed is None:
        a.seed = int(time.time()) % 1_000_000
    return a


class Records:
    """Every request, column by column (about 40 bytes each)."""

    def __init__(self):
        self.kind, self.patient, self.instant = array("b"), array("i"), array("h")
        self.appt, self.status = array("q"), array("h")
        self.start, self.end = array("d"), array("d")

    def add(self, kind, patient, instant, appt, status, start, end) -> None:
        self.kind.append(kind)
        self.patient.append(patient)
        self.instant.append(instant)
        self.appt.append(appt)
        self.status.append(status)
        self.start.append(start)
        self.end.append(end)

    def __len__(self) -> int:
        return len(self.kind)

    def rows(self):
        return zip(self.kind, self.patient, self.instant, self.appt, self.status, self.start, self.end)


def future_instants(count: int) -> list[int]:
    """Whole hours 30 days ahead, one hour apart (Unix seconds)."""
    base = (int(time.time()) // 3600 + 24 * 30) * 3600
    return [base + 3600 * k for k in range(count)]


def instant_text(epoch: int, rng: random.Random) -> str:
    """The instant in RFC 3339 at a random offset (Z one time in eight), so that one instant
    arrives as many texts."""
    if rng.random() < 0.125:
        return datetime.fromtimestamp(epoch, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    minutes = rng.randrange(-48, 57) * 15  # -12:00 .. +14:00
    local = datetime.fromtimestamp(epoch + minutes * 60, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    sign = "+" if minutes >= 0 else "-"
    return f"{local}{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


class Pacer:
    """Spaces the clients' requests to an overall rate (none when the rate is 0)."""

    def __init__(self, rate: float):
        self.interval = 1 / rate if rate > 0 else 0
        self.next = time.monotonic()

    async def wait(self) -> None:
        if not self.interval:
            return
        now = time.monotonic()
        slot = max(self.next, now)
        self.next = slot + self.interval
        if slot > now:
            await asyncio.sleep(slot - now)


class Run:
    def __init__(self, args, cluster: Cluster, service: Service, instants: list[int]):
        self.args = args
        self.cluster = cluster
        self.service = service
        self.instants = instants
        self.by_epoch = {e: i for i, e in enumerate(instants)}
        self.tokens: list[str] = []
        self.patient_ids: list[int] = []
        self.known: list[dict[int, int]] = []  # per patient: appointment id -> instant index
        self.records = Records()
        self.pacer = Pacer(args.rate)
        self.end_at = 0.0
        self.kill_windows: list[list[float]] = []  # [killed at, ready again at] (wall clock)
        self.faults: list[dict] = []
        self.samples: list[dict] = []
        self.idle = {}
        self.half_closed = 0
        self.final_probe = None

    # ---- set-up ----------------------------------------------------------------------------
    async def sign_in(self) -> None:
        """Registers the patients and signs each in once (each costs the service a bcrypt hash)."""
        tag = os.urandom(4).hex()
        gate = asyncio.Semaphore(8)

        async def one(i: int) -> str:
            email = f"soak-{tag}-{i}@example.test"
            password = f"pw-{tag}-{i}"
            async with gate:
                http = Http(self.service.port)
                try:
                    return await register_and_sign_in(http, f"Soak {i}", email, password), email
                finally:
                    http.close()

        results = await asyncio.gather(*(one(i) for i in range(self.args.patients)))
        self.tokens = [token for token, _ in results]
        ids = dict(line.split("|") for line in self.cluster.psql(
            DB, "SELECT email, id FROM patient").split())
        self.patient_ids = [int(ids[email]) for _, email in results]
        self.known = [dict() for _ in results]

    # ---- the clients -----------------------------------------------------------------------
    def hot(self, patient: int) -> int:
        """The instant the clients of one patient favour for half a second: the same instant is
        often in flight twice for one patient."""
        return (int(time.time() * 2) + patient) % len(self.instants)

    def pick_instant(self, patient: int, rng: random.Random, avoid: int = -1) -> int:
        choice = self.hot(patient) if rng.random() < 0.5 else rng.randrange(len(self.instants))
        if choice == avoid:
            choice = (choice + 1 + rng.randrange(len(self.instants) - 1)) % len(self.instants)
        return choice

    async def client(self, number: int) -> None:
        a = self.args
        patient = number % a.patients
        rng = random.Random(a.seed * 100_003 + number)
        http = Http(self.service.port)
        token = self.tokens[patient]
        known = self.known[patient]
        try:
            while time.monotonic() < self.end_at:
                await self.pacer.wait()
                if time.monotonic() >= self.end_at:
                    break
                kind = bisect.bisect_right(a.mix_cumulative, rng.random())
                kind = min(kind, LIST)
                instant, appt, body = -1, -1, None
                if kind in (RESCHEDULE, CANCEL) and not known:
                    kind = LIST
                if kind == BOOK:
                    instant = self.pick_instant(patient, rng)
                    body = json.dumps({"date_time": instant_text(self.instants[instant], rng)}).encode()
                    method, path = "POST", "/appointments"
                elif kind == RESCHEDULE:
                    appt = rng.choice(list(known))
                    instant = self.pick_instant(patient, rng, avoid=known.get(appt, -1))
                    body = json.dumps({"date_time": instant_text(self.instants[instant], rng)}).encode()
                    method, path = rng.choice(("PUT", "PATCH")), f"/appointments/{appt}"
                elif kind == CANCEL:
                    appt = rng.choice(list(known))
                    method, path = "DELETE", f"/appointments/{appt}"
                else:
                    method, path = "GET", "/appointments"
                start = time.time()
                payload = b""
                try:
                    status, payload = await asyncio.wait_for(http.request(method, path, body, token), a.timeout)
                except asyncio.TimeoutError:
                    http.close()
                    status = NO_ANSWER
                except Closed:
                    status = STALE if self.outlived_a_kill(http) else CLOSED
                except ConnectionError:
                    status = NOT_SENT
                end = time.time()
                self.records.add(kind, patient, instant, appt, status, start, end)
                if status == NOT_SENT:
                    await asyncio.sleep(0.1)  # the service is down (a kill): try again shortly
                elif kind == LIST and status == 200:
                    self.learn(known, payload)
                elif kind == LIST and status == 404:
                    known.clear()
                elif kind == CANCEL and status in (200, 404):
                    known.pop(appt, None)
                elif kind == RESCHEDULE and status == 200:
                    known[appt] = instant
        finally:
            http.close()

    def outlived_a_kill(self, http: Http) -> bool:
        return any(http.opened_at <= killed for killed, _ in self.kill_windows)

    def learn(self, known: dict[int, int], payload: bytes) -> None:
        try:
            rows = json.loads(payload)
            fresh = {}
            for row in rows:
                moment = datetime.fromisoformat(row["date_time"].replace("Z", "+00:00"))
                fresh[int(row["id"])] = self.by_epoch.get(round(moment.timestamp()), -1)
        except (ValueError, KeyError, TypeError):
            return
        known.clear()
        known.update(fresh)

    # ---- faults ----------------------------------------------------------------------------
    async def terminate_backends(self) -> str:
        ok, out = await self.cluster.apsql(
            "postgres", f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                        f"WHERE usename = '{SERVICE_ROLE}'", timeout=20)
        return f"{out.strip()} backends ended" if ok else f"failed: {out}"

    async def run_script(self, *args: str, timeout: float) -> str:
        proc = await asyncio.create_subprocess_exec("bash", str(PG_SH), *args, stdout=asyncio.subprocess.DEVNULL,
                                                    stderr=asyncio.subprocess.PIPE)
        try:
            _, err = await asyncio.wait_for(proc.communicate(), timeout)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
            return f"pg.sh {args[0]} timed out"
        except asyncio.CancelledError:
            proc.kill()
            raise
        return "" if proc.returncode == 0 else f"pg.sh {args[0]} failed: {err.decode(errors='replace').strip()[-300:]}"

    async def fault(self, kind: str) -> str:
        if kind == "terminate":
            return await self.terminate_backends()
        if kind == "restart":  # pg_ctl stop -m fast, then start again: a fast restart
            problem = await self.run_script("stop", str(self.cluster.data), timeout=90)
            problem += await self.run_script("start", str(self.cluster.data), str(self.cluster.port), timeout=120)
            return problem or "fast restart"
        if kind == "stop":
            pids = self.cluster.suspend()
            try:
                await asyncio.sleep(3)
            finally:
                self.cluster.resume()
            return f"{len(pids)} processes stopped 3 s"
        if kind == "lock":
            ok, out = await self.cluster.apsql(
                DB, "SET lock_timeout = '10s'; BEGIN; LOCK TABLE appointment IN ACCESS EXCLUSIVE MODE; "
                    "SELECT pg_sleep(5); COMMIT;", timeout=30)
            return "table locked 5 s" if ok else f"failed: {out}"
        if kind == "timeout":
            # A role setting reaches new sessions only: the service's sessions are ended when it is
            # set and when it is reset, so that its pool opens sessions that carry it.
            hold = max(5.0, min(60.0, self.end_at - time.monotonic()))
            ok, out = await self.cluster.apsql(
                "postgres", f"ALTER ROLE {SERVICE_ROLE} SET statement_timeout = '500ms'", timeout=20)
            if not ok:
                return f"failed: {out}"
            try:
                ended = await self.terminate_backends()
                await asyncio.sleep(hold)
            finally:
                await self.cluster.apsql("postgres", f"ALTER ROLE {SERVICE_ROLE} RESET statement_timeout", timeout=20)
                ended_after = await self.terminate_backends()
            return f"statement_timeout 500ms for {hold:.0f} s on the service's role ({ended}; at reset {ended_after})"
        if kind == "kill":
            window = [time.time(), float("inf")]
            self.kill_windows.append(window)
            self.service.kill()
            try:
                took = await asyncio.to_thread(self.service.start)
            finally:
                window[1] = time.time()
            return f"killed; ready again after {took:.2f} s"
        raise ValueError(kind)

    async def probe(self, limit: float = 30) -> float | None:
        """Seconds until a listing on a fresh connection is answered (200 or 404) again."""
        began = time.monotonic()
        while time.monotonic() - began < limit:
            http = Http(self.service.port)
            try:
                status, _ = await asyncio.wait_for(http.request("GET", "/appointments", None, self.tokens[0]), 2)
                if status in (200, 404):
                    return time.monotonic() - began
            except (asyncio.TimeoutError, Closed, ConnectionError):
                pass
            finally:
                http.close()
            await asyncio.sleep(0.05)
        return None

    async def one_fault(self, kind: str) -> None:
        began = time.time()
        log(f"fault: {kind}")
        try:
            detail = await self.fault(kind)
        except Exception as e:  # a failed injection is reported, the run goes on
            detail = f"failed: {e!r}"
        ended = time.time()
        recovered = await self.probe()
        self.faults.append(dict(kind=kind, start=began, end=ended, detail=detail, served_again_s=recovered))
        log(f"fault: {kind} done ({detail}); served again after "
            f"{'never (30 s)' if recovered is None else f'{recovered:.3f} s'}")

    async def inject(self) -> None:
        """One fault every --fault-every seconds, in a shuffled round. The statement time-out
        lasts a minute and runs beside the next faults (a lock under a time-out is the case that
        matters most); only one of it at a time."""
        a = self.args
        if a.fault_every <= 0:
            return
        rng = random.Random(a.seed)
        order = a.faults[:]
        rng.shuffle(order)
        due = time.monotonic() + a.fault_every
        n = 0
        beside: asyncio.Task | None = None
        try:
            while True:
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                if time.monotonic() > self.end_at - 2:
                    break
                kind = order[n % len(order)]
                n += 1
                if kind == "timeout" and beside is not None and not beside.done():
                    kind = order[n % len(order)] if len(order) > 1 else None
                    n += 1
                if kind == "timeout":
                    beside = asyncio.create_task(self.one_fault(kind))
                elif kind is not None:
                    await self.one_fault(kind)
                due = max(due + a.fault_every, time.monotonic() + 1)
            if beside is not None:
                await beside  # bounded: it holds at most until the end of the load
        finally:
            if beside is not None and not beside.done():
                beside.cancel()
                await asyncio.gather(beside, return_exceptions=True)

    # ---- samples ---------------------------------------------------------------------------
    async def sample_once(self) -> dict:
        metrics = await asyncio.to_thread(self.service.metrics)
        return dict(t=time.time(), pid=self.service.pid, rss_kib=self.service.resident_kib(),
                    fds=self.service.open_fds(), requests=len(self.records),
                    pool_open=metrics.get('talvora_db_pool_connections{state="open"}'),
                    pool_in_use=metrics.get('talvora_db_pool_connections{state="in_use"}'),
                    pool_waiters=metrics.get("talvora_db_pool_waiters"))

    async def sample(self, until: asyncio.Event) -> None:
        while not until.is_set():
            self.samples.append(await self.sample_once())
            try:
                await asyncio.wait_for(until.wait(), self.args.sample_every)
            except asyncio.TimeoutError:
                pass

    async def load(self) -> None:
        a = self.args
        self.idle = await self.sample_once()
        self.started = time.time()
        self.end_at = time.monotonic() + a.duration
        log(f"load: {a.clients} clients, {a.patients} patients, {a.instants} instants, "
            f"{'as fast as they go' if a.rate <= 0 else f'{a.rate:g} requests/s'}, {a.duration:g} s")
        done = asyncio.Event()
        sampler = asyncio.create_task(self.sample(done))
        injector = asyncio.create_task(self.inject())
        clients = [asyncio.create_task(self.client(i)) for i in range(a.clients)]
        try:
            await asyncio.gather(*clients, injector)  # each request is bounded by its time-out
            self.ended = time.time()
            log(f"load over: {len(self.records)} requests; settling 3 s")
            await asyncio.sleep(3)
            self.samples.append(await self.sample_once())
            self.half_closed = self.service.half_closed_sockets()
            self.final_probe = await self.probe(limit=10)
        finally:
            done.set()
            for task in clients + [injector]:
                task.cancel()
            await asyncio.gather(sampler, *clients, injector, return_exceptions=True)
        self.after = self.samples[-1]


# ---- reading back ----------------------------------------------------------------------------
def read_history(cluster: Cluster) -> list[tuple]:
    """(seq, at, op, id, patient_id, old epoch, new epoch), in the history's order."""
    out = cluster.psql(DB, "COPY (SELECT seq, extract(epoch FROM at), op, id, patient_id, "
                           "round(extract(epoch FROM old_date_time)), round(extract(epoch FROM new_date_time)) "
                           "FROM soak_history ORDER BY seq) TO STDOUT WITH (FORMAT csv)", timeout=300)
    rows = []
    for seq, at, op, appt, patient, old, new in csv.reader(out.splitlines()):
        rows.append((int(seq), float(at), op, int(appt), int(patient),
                     int(float(old)) if old else None, int(float(new)) if new else None))
    return rows


def final_rows(cluster: Cluster) -> set[tuple[int, int, int]]:
    out = cluster.psql(DB, "COPY (SELECT id, patient_id, round(extract(epoch FROM date_time)) FROM appointment) "
                           "TO STDOUT WITH (FORMAT csv)", timeout=120)
    return {(int(a), int(p), int(float(e))) for a, p, e in csv.reader(out.splitlines())}


def session_states(cluster: Cluster) -> list[tuple[str, str, int, float]]:
    """The service's sessions: (state, wait event, count, oldest seconds in that state)."""
    out = cluster.psql("postgres", f"""
        SELECT coalesce(state, ''), coalesce(wait_event, ''), count(*),
               round(max(extract(epoch FROM now() - state_change))::numeric, 1)
        FROM pg_stat_activity WHERE usename = '{SERVICE_ROLE}' GROUP BY 1, 2 ORDER BY 1, 2""", timeout=30)
    rows = []
    for line in out.splitlines():
        state, event, count, oldest = line.split("|")
        rows.append((state, event, int(count), float(oldest or 0)))
    return rows


# ---- matching ----------------------------------------------------------------------------------
def match(intervals: list[tuple[float, float, int]], points: list[float], used: list[bool]) -> list[int]:
    """Pairs intervals (start, end, tag) with points (sorted times) lying inside them, each point
    at most once, as many pairs as possible: intervals by their end, each takes the earliest free
    point at or after its start. Marks used points; returns the tags of the intervals left alone."""
    alone = []
    for start, end, tag in sorted(intervals, key=lambda x: x[1]):
        i = bisect.bisect_left(points, start - EPS)
        while i < len(points) and used[i] and points[i] <= end + EPS:
            i += 1
        if i < len(points) and not used[i] and points[i] <= end + EPS:
            used[i] = True
        else:
            alone.append(tag)
    return alone


def explain(acks: list[tuple[float, float]], others: list[tuple[float, float, int]], points: list[float]) -> dict:
    """The committed changes of one key meet the requests of that key: the acknowledged ones
    first, then those answered with an error or not at all (others: start, end, status).
    Returns the acknowledgements left unmatched (their indexes), the changes explained only by an
    error answer (by status) and the number of changes that nothing explains."""
    points = sorted(points)
    used = [False] * len(points)
    missing = match([(s, e, i) for i, (s, e) in enumerate(acks)], points, used)
    # Least surprising first: a request without an answer may well have been carried out, a 500
    # less so, and a 4xx should not have been; so a change is put down to a 409 only when
    # nothing else explains it.
    alone = set()
    for rank in (0, 1, 2):
        alone |= set(match([(s, e, i) for i, (s, e, st) in enumerate(others) if error_rank(st) == rank],
                           points, used))
    after_error = Counter(others[i][2] for i in range(len(others)) if i not in alone)
    return dict(missing=missing, after_error=after_error, unexplained=used.count(False))


def error_rank(status: int) -> int:
    return 0 if status in (NO_ANSWER, CLOSED, STALE) else 1 if status >= 500 else 2


def analyse(run: Run, history: list[tuple], final: set, deadlocks: int, sessions: list, log_errors: dict) -> dict:
    a = run.args
    rec = run.records
    index_of_patient = {pid: i for i, pid in enumerate(run.patient_ids)}
    inst = run.by_epoch
    never = float("inf")

    # Requests, by key.
    book_acks, book_others = defaultdict(list), defaultdict(list)
    move_acks, move_others = defaultdict(list), defaultdict(list)
    cancel_acks, cancel_others = defaultdict(list), defaultdict(list)
    status_counts = {k: Counter() for k in KINDS}
    latencies = {k: [] for k in KINDS}
    no_answer = closed_in_kill = closed_outside = not_sent = 0
    acked = Counter()
    for kind, patient, instant, appt, status, start, end in rec.rows():
        status_counts[KINDS[kind]][status] += 1
        if status == NOT_SENT:
            not_sent += 1
            continue
        latencies[KINDS[kind]].append(end - start)
        in_kill = any(w0 <= end and start <= w1 for w0, w1 in run.kill_windows)
        if status in (NO_ANSWER, CLOSED, STALE):
            if in_kill or status == STALE:
                closed_in_kill += 1
            elif status == NO_ANSWER:
                no_answer += 1
            else:
                closed_outside += 1
            end = never  # the service may still carry it out
        ok = {BOOK: 201, RESCHEDULE: 200, CANCEL: 200}.get(kind)
        if ok is None:
            continue
        if status == ok:
            acked[kind] += 1
        if kind == BOOK:
            (book_acks if status == ok else book_others)[(patient, instant)].append((start, end, status))
        elif kind == RESCHEDULE:
            (move_acks if status == ok else move_others)[(appt, instant)].append((start, end, status))
        else:
            (cancel_acks if status == ok else cancel_others)[appt].append((start, end, status))

    # The committed history, by key, and replayed for clashes.
    inserts, moves, deletes = defaultdict(list), defaultdict(list), defaultdict(list)
    live: dict[int, tuple[int, int]] = {}  # id -> (patient_id, epoch)
    per_key = Counter()
    clashes_history = 0
    foreign = 0
    for _seq, at, op, appt, patient_id, old, new in history:
        p = index_of_patient.get(patient_id)
        if p is None:
            foreign += 1
            continue
        if op == "I":
            inserts[(p, inst.get(new, -1))].append(at)
            live[appt] = (patient_id, new)
            per_key[(patient_id, new)] += 1
            clashes_history += per_key[(patient_id, new)] > 1
        elif op == "U":
            moves[(appt, inst.get(new, -1))].append(at)
            per_key[(patient_id, old)] -= 1
            per_key[(patient_id, new)] += 1
            clashes_history += per_key[(patient_id, new)] > 1 and old != new
            live[appt] = (patient_id, new)
        else:
            deletes[appt].append(at)
            per_key[(patient_id, old)] -= 1
            live.pop(appt, None)
    replayed = {(appt, p, e) for appt, (p, e) in live.items()}
    final_keys = Counter((p, e) for _a, p, e in final)
    clashes_final = sum(n - 1 for n in final_keys.values() if n > 1)

    result = {}
    for name, acks, others, points in (("bookings", book_acks, book_others, inserts),
                                       ("reschedulings", move_acks, move_others, moves),
                                       ("cancellations", cancel_acks, cancel_others, deletes)):
        missing, gone, after_error, unexplained, stored = 0, 0, Counter(), 0, 0
        for key in set(acks) | set(others) | set(points):
            found = explain([(s, e) for s, e, _st in acks.get(key, [])], others.get(key, []), points.get(key, []))
            stored += len(points.get(key, []))
            for i in found["missing"]:
                # A rescheduling or cancellation of a row cancelled meanwhile changes nothing and
                # is answered 200 by the contract: not missing.
                appt = key if name == "cancellations" else key[0]
                s, e, _st = acks[key][i]
                if name != "bookings" and any(d <= e + EPS for d in deletes.get(appt, [])):
                    gone += 1
                else:
                    missing += 1
            after_error += found["after_error"]
            unexplained += found["unexplained"]
        result[name] = dict(acknowledged=sum(len(v) for v in acks.values()), stored=stored, missing=missing,
                            acknowledged_on_a_cancelled_row=gone, duplicated=unexplained,
                            stored_after_error={OUTCOME_NAMES.get(k, str(k)): v for k, v in after_error.items()})

    def lat(values):
        values = sorted(values)
        return {"count": len(values), "p50_ms": percentile(values, 50) * 1e3, "p99_ms": percentile(values, 99) * 1e3,
                "p99.9_ms": percentile(values, 99.9) * 1e3, "max_ms": (values[-1] * 1e3) if values else float("nan")}

    stuck = [s for s in sessions if s[0] == "active" and s[1] == "ClientRead"]
    return dict(
        requests=len(rec), seconds=run.ended - run.started,
        status={k: {OUTCOME_NAMES.get(s, str(s)): n for s, n in sorted(c.items())} for k, c in status_counts.items()},
        **result,
        missing=sum(r["missing"] for r in result.values()),
        duplicated=sum(r["duplicated"] for r in result.values()),
        stored_after_error=sum(sum(r["stored_after_error"].values()) for r in result.values()),
        clashes=dict(history=clashes_history, final_table=clashes_final),
        history_agrees_with_table=replayed == {(a_, p, e) for a_, p, e in final if p in index_of_patient},
        history_rows=len(history), history_rows_of_other_patients=foreign,
        no_answer=dict(timed_out=no_answer, closed_outside_kills=closed_outside, cut_by_kills=closed_in_kill,
                       not_sent_while_down=not_sent),
        deadlocks_logged=deadlocks,
        sessions_at_end=[dict(state=s, wait_event=w, count=n, oldest_s=o) for s, w, n, o in sessions],
        stuck_on_client_read=sum(n for *_x, n, _o in stuck),
        half_closed_sockets_at_end=run.half_closed,
        listing_after_the_run_s=run.final_probe,
        latency={k: lat(v) for k, v in latencies.items()},
        faults=run.faults, samples=run.samples, idle=run.idle,
        server_log_errors=dict(sorted(log_errors.items(), key=lambda kv: -kv[1])[:10]),
    )


# ---- the report --------------------------------------------------------------------------------
def memory_lines(run: Run, summary: dict) -> list[str]:
    samples = [s for s in run.samples if s["rss_kib"] is not None]
    if not samples:
        return ["  no samples"]
    lines = [f"  {'t s':>6} {'resident MiB':>12} {'fds':>5} {'pool open':>9} {'in use':>6} {'waiters':>7} {'requests':>9}"]
    step = max(1, len(samples) // 12)
    shown = samples[::step] + ([samples[-1]] if (len(samples) - 1) % step else [])
    for s in shown:
        def g(v):
            return "-" if v is None else f"{v:g}"
        lines.append(f"  {s['t'] - run.started:>6.0f} {s['rss_kib'] / 1024:>12.1f} {g(s['fds']):>5} {g(s['pool_open']):>9} "
                     f"{g(s['pool_in_use']):>6} {g(s['pool_waiters']):>7} {s['requests']:>9}")
    half = run.started + (run.ended - run.started) / 2
    last_pid = samples[-1]["pid"]
    second = [s for s in samples if s["t"] >= half and s["pid"] == last_pid]
    note = ""
    if any(s["t"] >= half and s["pid"] != last_pid for s in samples):
        note = " (the service was restarted in the second half: since its last start)"
    if len(second) >= 2:
        first, last = second[0], second[-1]
        rss = [s["rss_kib"] for s in second]
        change = (last["rss_kib"] - first["rss_kib"]) / first["rss_kib"] * 100
        summary["memory_last_half"] = dict(first_kib=first["rss_kib"], last_kib=last["rss_kib"], change_pct=change,
                                           min_kib=min(rss), max_kib=max(rss), fds_first=first["fds"], fds_last=last["fds"])
        lines.append(f"  last half{note}: resident {first['rss_kib'] / 1024:.1f} -> {last['rss_kib'] / 1024:.1f} MiB "
                     f"({change:+.1f}%, range {min(rss) / 1024:.1f}-{max(rss) / 1024:.1f}); descriptors "
                     f"{first['fds']} -> {last['fds']}")
    idle = run.idle
    lines.append(f"  idle before the load: resident {(idle.get('rss_kib') or 0) / 1024:.1f} MiB, {idle.get('fds')} descriptors; "
                 f"after the drain: {(run.after.get('rss_kib') or 0) / 1024:.1f} MiB, {run.after.get('fds')} descriptors")
    return lines


def report(run: Run, s: dict) -> str:
    a = run.args
    out = [f"Soak: {a.binary}  prepared={a.prepared}  clients={a.clients} patients={a.patients} instants={a.instants} "
           f"rate={'max' if a.rate <= 0 else a.rate} mix={a.mix} duration={a.duration:g}s fault-every={a.fault_every:g}s "
           f"faults={','.join(a.faults) if a.fault_every else '-'} seed={a.seed}",
           f"{s['requests']} requests in {s['seconds']:.0f} s ({s['requests'] / max(s['seconds'], 1e-9):.0f}/s)", "",
           "Requests by kind and status:"]
    for kind in KINDS:
        out.append(f"  {kind:<11} " + "  ".join(f"{st}: {n}" for st, n in s["status"][kind].items()))
    out.append("")
    for name in ("bookings", "reschedulings", "cancellations"):
        r = s[name]
        extra = f", {r['acknowledged_on_a_cancelled_row']} acknowledged on a row cancelled meanwhile (no change, as the contract says)" \
            if name != "bookings" else ""
        out.append(f"  {name:<14} acknowledged {r['acknowledged']}, stored {r['stored']}, missing {r['missing']}, "
                   f"duplicated {r['duplicated']}, stored after an error answer {sum(r['stored_after_error'].values())} "
                   f"{dict(r['stored_after_error']) or ''}{extra}")
    na = s["no_answer"]
    out += ["",
            f"MISSING (acknowledged, never committed):  {s['missing']}",
            f"DUPLICATED (committed, nothing explains):  {s['duplicated']}",
            f"STORED AFTER AN ERROR ANSWER:              {s['stored_after_error']}",
            f"CLASHES STORED:                            {s['clashes']['history']} in the history, "
            f"{s['clashes']['final_table']} in the final table",
            f"REQUESTS WITHOUT AN ANSWER:                {na['timed_out'] + na['closed_outside_kills']} "
            f"({na['timed_out']} timed out after {a.timeout:g} s, {na['closed_outside_kills']} closed unanswered); "
            f"besides: {na['cut_by_kills']} cut by a kill of the service, {na['not_sent_while_down']} not sent while it was down",
            f"DEADLOCKS LOGGED:                          {s['deadlocks_logged']}",
            f"SESSIONS ACTIVE ON ClientRead AT THE END:  {s['stuck_on_client_read']}",
            f"SOCKETS HALF-CLOSED AT THE END:            {s['half_closed_sockets_at_end']} (clients gone, the service's side "
            f"still open: CLOSE_WAIT)",
            f"  a listing on a fresh connection after the run: " + (
                "NO ANSWER within 10 s" if s["listing_after_the_run_s"] is None
                else f"answered in {s['listing_after_the_run_s'] * 1e3:.1f} ms"),
            f"  the service's sessions at the end: " + (", ".join(
                f"{x['count']} {x['state'] or '-'}/{x['wait_event'] or '-'} (oldest {x['oldest_s']:g} s)"
                for x in s["sessions_at_end"]) or "none"),
            f"  history: {s['history_rows']} rows; replayed, it {'agrees' if s['history_agrees_with_table'] else 'DOES NOT agree'} "
            f"with the final table", "",
            "Latency (ms; time-outs count at the time-out):",
            f"  {'kind':<11} {'count':>8} {'p50':>9} {'p99':>9} {'p99.9':>9} {'max':>9}"]
    for kind in KINDS:
        l_ = s["latency"][kind]
        out.append(f"  {kind:<11} {l_['count']:>8} {l_['p50_ms']:>9.2f} {l_['p99_ms']:>9.2f} {l_['p99.9_ms']:>9.2f} {l_['max_ms']:>9.2f}")
    if run.faults:
        out += ["", "Faults:"]
        for f in sorted(run.faults, key=lambda f: f["start"]):
            again = "never within 30 s" if f["served_again_s"] is None else f"{f['served_again_s']:.3f} s"
            out.append(f"  {f['start'] - run.started:>6.0f} s  {f['kind']:<9} {f['end'] - f['start']:>5.1f} s  "
                       f"served again after {again}  ({f['detail']})")
    out += ["", "Service's resident memory and descriptors:"] + memory_lines(run, s)
    if s["server_log_errors"]:
        out += ["", "PostgreSQL log, ERROR lines by message:"]
        out += [f"  {n:>7}  {m}" for m, n in s["server_log_errors"].items()]
    return "\n".join(out)


def write_records(run: Run, path: Path) -> None:
    with gzip.open(path, "wt", newline="") as f:
        w = csv.writer(f)
        w.writerow(["kind", "patient", "instant", "appointment", "status", "start", "end", "latency_ms"])
        for kind, patient, instant, appt, status, start, end in run.records.rows():
            w.writerow([KINDS[kind], patient, run.instants[instant] if instant >= 0 else "", appt if appt >= 0 else "",
                        OUTCOME_NAMES.get(status, status), f"{start:.6f}", f"{end:.6f}", f"{(end - start) * 1e3:.3f}"])


# ---- main --------------------------------------------------------------------------------------
async def soak(args, work: Path, out: Path, stack: Stack) -> int:
    cluster = Cluster(work / "pgdata", free_port())
    stack.push(cluster.stop)
    log(f"PostgreSQL 15 (fsync on) in {cluster.data} on 127.0.0.1:{cluster.port}")
    cluster.start()
    cluster.apply_schema(DB, ROOT / "db/schema.sql")
    cluster.psql(DB, (Path(__file__).parent / "soak.sql").read_text())

    # A copy: a rebuild during the run (or before a kill's restart) changes nothing.
    binary = work / "talvora"
    shutil.copy2(args.binary, binary)
    stack.push(lambda: binary.unlink(missing_ok=True))
    service = Service(binary, work, dict(DB_PORT=str(cluster.port), DB_USER=SERVICE_ROLE, DB_NAME=DB,
                                              JWT_SECRET=os.urandom(24).hex(),
                                              DB_PREPARED_STATEMENTS="true" if args.prepared == "on" else "false"),
                      keep_request_log=args.keep_request_log)
    stack.push(service.stop)
    service.start()
    log(f"service pid {service.pid} on 127.0.0.1:{service.port} (metrics on {service.admin_port})")
    run = Run(args, cluster, service, future_instants(args.instants))
    await run.sign_in()
    log(f"{args.patients} patients registered and signed in")
    await run.load()

    sessions = session_states(cluster)
    log("reading the committed history")
    history = read_history(cluster)
    final = final_rows(cluster)
    summary = analyse(run, history, final, cluster.count_in_log("deadlock detected"), sessions, cluster.log_errors())
    text = report(run, summary)
    print(text, flush=True)
    (out / "report.txt").write_text(text + "\n")
    (out / "summary.json").write_text(json.dumps(summary, indent=1, default=str))
    write_records(run, out / "requests.csv.gz")
    with gzip.open(out / "history.csv.gz", "wt", newline="") as f:
        w = csv.writer(f)
        w.writerow(["seq", "at", "op", "id", "patient_id", "old_date_time", "new_date_time"])
        w.writerows(history)
    shutil.copy(cluster.log_path, out / "postgresql.log")
    failed = summary["missing"] or summary["duplicated"] or summary["clashes"]["history"] \
        or summary["clashes"]["final_table"] or summary["no_answer"]["timed_out"] \
        or summary["no_answer"]["closed_outside_kills"]
    print(f"\nResult: {'FAILED' if failed else 'passed'} (records, summary and PostgreSQL's log in {out})")
    return 1 if failed else 0


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if not os.access(args.binary, os.X_OK):
        print(f"soak: no service binary at {args.binary} (build it: cmake --preset release && "
              "cmake --build --preset release)", file=sys.stderr)
        return 2
    terminate_on_sigterm()
    base = Path(tempfile.gettempdir())
    if os.geteuid() == 0 and not str(base).startswith(("/tmp", "/var/tmp")):
        base = Path("/tmp")
    work = Path(tempfile.mkdtemp(prefix="talvora-soak.", dir=base))
    work.chmod(0o755)  # as root the cluster runs as the postgres OS user, which must enter it
    out = args.out or work
    out.mkdir(parents=True, exist_ok=True)
    with Stack() as stack:
        stack.push(lambda: shutil.rmtree(work / "pgdata", ignore_errors=True))
        try:
            return asyncio.run(soak(args, work, out, stack))
        except KeyboardInterrupt:
            log("interrupted: stopping what was started")
            return 130
        except Exception as e:
            log(f"the soak could not run: {e!r}")
            return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
