#!/usr/bin/env python3
"""Latency of the mixed scenario's requests by kind, from the service's own request log.

wrk reports one latency distribution for every request of the mixed run, so a handful of
sign-ins (which wait for bcrypt by nature) decide its p99. The request log line of every answer
holds its method, path, status and latency (nanoseconds), so this script splits them: sign-ins
(POST /login) and everything else.

Input: the results folder of a `compare --keep-logs` run that measured the mixed scenario. For
each target it reads `<target>.stdout.log` (the request log) and, for each measured mixed run,
`wrk-<target>-mixed-<round>-<attempt>.txt`: wrk writes its summary (with the run's length) as it
ends, so the file's modification time ends the run's window and the summary gives its start. Only
log lines of requests that ended inside the window count, which leaves out the warm-up and every
other scenario. When a disturbed run was measured again, every attempt is shown and the one the
comparison kept (the quietest, from results.json) is marked.

    bench/mixed_latency.py RESULTS_DIR [--target NAME] [--json]
"""
from __future__ import annotations

import argparse
import json
import math
import re
import sys
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path

WRK_FILE = re.compile(r"^wrk-(?P<target>.+)-mixed-(?P<round>\d+)-(?P<attempt>\d+)\.txt$")


@dataclass
class Request:
    end: float  # Unix seconds at which the line was written
    method: str
    path: str
    status: int
    latency_ms: float

    @property
    def is_sign_in(self) -> bool:
        return self.method == "POST" and self.path == "/login"


@dataclass
class Window:
    target: str
    round: int
    attempt: int
    start: float
    end: float
    kept: bool = True
    requests: list[Request] = field(default_factory=list)


def percentile(values: list[float], p: float) -> float:
    """Nearest rank: the smallest value with at least p percent of the values at or below it."""
    if not values:
        return math.nan
    ordered = sorted(values)
    rank = max(1, math.ceil(p / 100 * len(ordered)))
    return ordered[rank - 1]


def read_log(path: Path) -> list[Request]:
    """The request log lines of a log file; other lines (banner, diagnostics) are skipped."""
    requests = []
    with open(path, errors="replace") as f:
        for line in f:
            if not line.startswith('{"time":'):
                continue
            try:
                entry = json.loads(line)
                end = datetime.fromisoformat(entry["time"].replace("Z", "+00:00")).timestamp()
                requests.append(Request(end=end, method=entry["method"], path=entry["uri"].split("?")[0],
                                        status=int(entry["status"]), latency_ms=entry["latency"] / 1e6))
            except (ValueError, KeyError, TypeError):
                continue  # a line of another shape
    return requests


def wrk_duration_s(path: Path) -> float | None:
    for line in path.read_text(errors="replace").splitlines():
        if line.startswith("BENCH_JSON "):
            return json.loads(line[len("BENCH_JSON "):])["duration_us"] / 1e6
    return None


def kept_attempts(results_dir: Path) -> dict[tuple[str, int], int]:
    """(target, round) -> the attempt the comparison kept: the one with the least outside noise."""
    kept = {}
    path = results_dir / "results.json"
    if not path.exists():
        return kept
    for run in json.loads(path.read_text()).get("runs", []):
        if run.get("scenario") != "mixed":
            continue
        noise = run.get("summary", {}).get("noise_all") or [0]
        kept[(run["target"], int(run["round"]))] = noise.index(min(noise)) + 1
    return kept


def windows(results_dir: Path, only_target: str | None) -> list[Window]:
    kept = kept_attempts(results_dir)
    found = []
    for path in sorted(results_dir.iterdir()):
        m = WRK_FILE.match(path.name)
        if not m or (only_target and m["target"] != only_target):
            continue
        duration = wrk_duration_s(path)
        if duration is None:
            continue
        end = path.stat().st_mtime
        w = Window(target=m["target"], round=int(m["round"]), attempt=int(m["attempt"]), start=end - duration, end=end)
        w.kept = kept.get((w.target, w.round), w.attempt) == w.attempt
        found.append(w)
    return found


def fill_requests(results_dir: Path, found: list[Window]) -> None:
    """Gives each window the requests of its target's log that ended inside it; raises
    FileNotFoundError naming the log when a target's request log is missing."""
    logs: dict[str, list[Request]] = {}
    for w in found:
        if w.target not in logs:
            log_path = results_dir / f"{w.target}.stdout.log"
            if not log_path.exists():
                raise FileNotFoundError(f"{w.target}: no request log ({log_path.name}); run compare with --keep-logs")
            logs[w.target] = read_log(log_path)
        w.requests = [r for r in logs[w.target] if w.start <= r.end <= w.end]


def summary(requests: list[Request]) -> dict:
    latencies = [r.latency_ms for r in requests]
    return {"count": len(latencies), "p50_ms": percentile(latencies, 50), "p99_ms": percentile(latencies, 99),
            "max_ms": max(latencies) if latencies else math.nan}


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("results", type=Path, help="results folder of a `compare --keep-logs` run with the mixed scenario")
    p.add_argument("--target", help="only this target")
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = p.parse_args(argv)

    found = windows(args.results, args.target)
    if not found:
        print(f"no measured mixed run (wrk-<target>-mixed-*.txt) in {args.results}", file=sys.stderr)
        return 1
    try:
        fill_requests(args.results, found)
    except FileNotFoundError as missing:
        print(missing, file=sys.stderr)
        return 1
    rows = []
    for w in found:
        rows.append({"target": w.target, "round": w.round, "attempt": w.attempt, "kept": w.kept,
                     "not_sign_in": summary([r for r in w.requests if not r.is_sign_in]),
                     "sign_in": summary([r for r in w.requests if r.is_sign_in]),
                     "all": summary(w.requests)})
    if args.json:
        print(json.dumps(rows, indent=1))
        return 0
    print(f"{'target':<12} {'run':<6} {'kind':<12} {'answers':>8} {'p50 ms':>9} {'p99 ms':>9} {'max ms':>9}")
    for row in rows:
        run = f"{row['round']}-{row['attempt']}" + ("" if row["kept"] else " (not kept)")
        for kind in ("not_sign_in", "sign_in", "all"):
            s = row[kind]
            print(f"{row['target']:<12} {run:<6} {kind.replace('_', ' '):<12} {s['count']:>8} "
                  f"{s['p50_ms']:>9.2f} {s['p99_ms']:>9.2f} {s['max_ms']:>9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
