#!/usr/bin/env python3
"""The speed goals, judged from one run of the shared load comparison: each figure beside its goal.

    bench/goals.py RESULTS_DIR [RESULTS_DIR ...] [--target NAME] [--json]

RESULTS_DIR is the results folder of `compare --scenarios all --keep-logs` (any subset of the
scenarios works: a goal whose scenario was not measured is shown as not measured). Every figure is
a ratio to a ceiling of the same run, so runs on a machine whose speed wanders stay comparable:

  listing   GET /appointments, req/s over the `pg+nginx est.` ceiling              >= 0.80
  401       answers per CPU-second over nginx writing a JSON access line           >= 0.80
  booking   POST /appointments, req/s over pgbench's clash test + insert (best)    >= 0.75
  sign-in   POST /login, req/s over bcrypt on every core                           >= 0.92
  storm     listing p99 during a sign-in flood over its idle p99                   <= 2
            sign-ins per second during the flood over the bcrypt ceiling           >= 0.90
  mixed     p99 of the requests that are not sign-ins (from the request log)       <= 100 ms

Given several runs it prints one column per run and the median of each figure: the ceilings are
measured once, at the start of a run, and the targets minutes later, so on a machine whose speed
wanders a single run can miss a goal by the drift alone. Memory is measured apart, by
bench/idle_connections.py. The exit status is 0 when every measured goal is met in every run, 1
when one is missed, 2 on unusable input.
"""
from __future__ import annotations

import argparse
import json
import statistics
import sys
from dataclasses import asdict, dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mixed_latency  # noqa: E402


@dataclass
class Goal:
    name: str
    what: str
    at_least: float | None = None
    at_most: float | None = None
    figure: float | None = None
    detail: str = ""

    @property
    def met(self) -> bool | None:
        if self.figure is None:
            return None
        if self.at_least is not None:
            return self.figure >= self.at_least
        return self.figure <= self.at_most

    def bound(self) -> str:
        return f">= {self.at_least:g}" if self.at_least is not None else f"<= {self.at_most:g}"


def row(table: list[dict], scenario: str, target: str) -> dict | None:
    return next((r for r in table if r["scenario"] == scenario and r["target"] == target), None)


def best_limit(table: list[dict], scenario: str, prefix: str) -> dict | None:
    rows = [r for r in table if r["scenario"] == scenario and r["target"].startswith(prefix)]
    return max(rows, key=lambda r: r["rps"] or 0, default=None)


def ratio_goal(goal: Goal, mine: dict | None, limit: dict | None, per_cpu: bool = False) -> Goal:
    if mine is None or limit is None:
        return goal
    key = (lambda r: (r.get("cpu") or {}).get("req_per_cpu_s")) if per_cpu else (lambda r: r["rps"])
    a, b = key(mine), key(limit)
    if not a or not b:
        return goal
    goal.figure = a / b
    unit = " answers per CPU-second" if per_cpu else "/s"
    goal.detail = f"{a:,.1f}{unit} over {limit['target']} {b:,.1f}"
    return goal


def mixed_p99(results: Path, target: str) -> tuple[float | None, str]:
    kept = [w for w in mixed_latency.windows(results, target) if w.kept]
    if not kept:
        return None, "no mixed run"
    try:
        mixed_latency.fill_requests(results, kept)
    except FileNotFoundError as missing:
        return None, str(missing)
    worst = None
    for w in kept:
        s = mixed_latency.summary([r for r in w.requests if not r.is_sign_in])
        if s["count"] and (worst is None or s["p99_ms"] > worst[0]):
            worst = (s["p99_ms"], f"{s['count']:,} answers that are not sign-ins, p50 {s['p50_ms']:.2f} ms")
    return worst if worst else (None, "no request of the mixed run in the log")


def judge(results: Path, target: str) -> list[Goal]:
    data = json.loads((results / "results.json").read_text())
    table = data.get("table", [])
    goals = [
        ratio_goal(Goal("listing", "req/s over pg+nginx est.", at_least=0.80),
                   row(table, "list", target), row(table, "list", "pg+nginx est.")),
        ratio_goal(Goal("401", "answers per CPU-second over nginx+log", at_least=0.80),
                   row(table, "notoken", target), row(table, "notoken", "nginx+log"), per_cpu=True),
        ratio_goal(Goal("booking", "req/s over pgbench sel+ins (best)", at_least=0.75),
                   row(table, "book", target), best_limit(table, "book", "pgbench sel+ins")),
        ratio_goal(Goal("sign-in", "req/s over bcrypt on every core", at_least=0.92),
                   row(table, "login", target), best_limit(table, "login", "bcrypt")),
    ]
    storm = next((s for s in data.get("storm", []) if s["target"] == target), None)
    p99 = Goal("storm p99", "listing p99 storm / idle", at_most=2)
    share = Goal("storm sign-ins", "sign-ins/s over the bcrypt ceiling", at_least=0.90)
    if storm:
        p99.figure = storm["p99_ratio"]
        p99.detail = f"{storm['storm_us']['p99'] / 1000:.2f} ms over {storm['idle_us']['p99'] / 1000:.2f} ms"
        share.figure = storm["of_bcrypt"]
        share.detail = f"{storm['signins_per_s']:.1f}/s"
    goals += [p99, share]
    mixed = Goal("mixed p99", "p99 of requests that are not sign-ins, ms", at_most=100)
    mixed.figure, mixed.detail = mixed_p99(results, target)
    goals.append(mixed)
    return goals


def targets_of(results: Path) -> list[str]:
    data = json.loads((results / "results.json").read_text())
    return [t for t in data.get("settings", {}).get("targets", {}) if t != "peer"]


def print_runs(target: str, runs: dict[str, list[Goal]]) -> None:
    """One column per run, then the median of each goal's figures over the runs that measured it."""
    names = list(runs)
    print(f"{target}: {len(names)} runs")
    print(f"  {'goal':<15} {'bound':<8} " + " ".join(f"{n[-15:]:>15}" for n in names) + f" {'median':>8}")
    for i, goal in enumerate(next(iter(runs.values()))):
        figures = [gs[i].figure for gs in runs.values()]
        cells = " ".join(f"{'-' if f is None else f'{f:.2f}' + ('' if gs[i].met else '!'):>15}"
                         for f, gs in zip(figures, runs.values()))
        measured = [f for f in figures if f is not None]
        median = f"{statistics.median(measured):.2f}" if measured else "-"
        print(f"  {goal.name:<15} {goal.bound():<8} {cells} {median:>8}")
    print("  ! = goal missed in that run")


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("results", type=Path, nargs="+", help="results folder of a compare run (several: one column each)")
    p.add_argument("--target", help="the target to judge (default: every target but the peer)")
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = p.parse_args(argv)
    for folder in args.results:
        if not (folder / "results.json").exists():
            print(f"no results.json in {folder}", file=sys.stderr)
            return 2
    targets = [args.target] if args.target else targets_of(args.results[0])
    if not targets:
        print("no target to judge", file=sys.stderr)
        return 2
    # target -> run folder name -> goals
    judged = {t: {folder.resolve().name: judge(folder, t) for folder in args.results} for t in targets}
    if args.json:
        print(json.dumps({t: {run: [asdict(g) | {"met": g.met} for g in gs] for run, gs in runs.items()}
                          for t, runs in judged.items()}, indent=1))
    else:
        for t, runs in judged.items():
            if len(runs) > 1:
                print_runs(t, runs)
                continue
            for run, gs in runs.items():
                print(f"{t} ({run})")
                for g in gs:
                    shown = "not measured" if g.figure is None else f"{g.figure:.2f}"
                    verdict = {True: "met", False: "MISSED", None: ""}[g.met]
                    print(f"  {g.name:<15} {shown:>12}  {g.bound():<8} {verdict:<7} {g.what}"
                          + (f"; {g.detail}" if g.detail else ""))
    missed = any(g.met is False for runs in judged.values() for gs in runs.values() for g in gs)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
