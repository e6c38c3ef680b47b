#!/usr/bin/env python3
"""Failover drill on loopback: a pg_auto_failover formation (a monitor, a primary and a
secondary, each a private cluster on a port of its own), the service pointed at both nodes with
DB_TARGET_SESSION_ATTRS=read-write, and a bounded booking and listing load.

  Run 1, failover: midway the primary's machine is lost (SIGKILL of its postmaster and of the
  node's keeper, so that nothing restarts it) and the monitor promotes the secondary.
  Run 2, switchover: the lost node comes back, rejoins as a standby, and
  `pg_autoctl perform switchover` makes it the primary again under load.

Each run prints acknowledged bookings, the stored ones read from the new primary, missing (must
be 0), duplicated (0), answered with an error but stored, the longest time without a
successful booking and the time until bookings succeed again.

    python3 deploy/drills/failover.py [--binary build/release/talvora] [--ports M,A,B]
                                      [--work DIR] [--duration S] [--fault-at S] [--keep]

Exit status: 0 when nothing acknowledged is missing or stored twice in either run; 1 otherwise;
2 when the drill could not be made; 77 when pg_auto_failover is missing and cannot be installed.
Everything started is stopped on the way out; every wait is bounded.
"""
from __future__ import annotations

import asyncio
import json
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from drill import (PG_BIN, ROOT, Load, as_server, built_binary, drill_arguments,  # noqa: E402
                   ensure_package, judge, log, own_for_server, print_table, psql, stored_bookings)

sys.path.insert(0, str(ROOT / "bench" / "soak"))
from harness import Service, Stack, free_port  # noqa: E402

DB = "talvora_db"
# pg_autoctl's clusters are made by the OS user it runs as, who is their superuser.
SUPERUSER = "postgres" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
# The monitor is told to notice a lost node within a few seconds rather than its default 20 s,
# and to give up waiting for a lost primary to confirm its demotion after 5 s (its default is
# 30 s): a drill should not take minutes, and the figures say what these settings give.
MONITOR_SETTINGS = {
    "pgautofailover.health_check_period": "1000",
    "pgautofailover.health_check_timeout": "1000",
    "pgautofailover.health_check_max_retries": "1",
    "pgautofailover.health_check_retry_delay": "500",
    "pgautofailover.node_considered_unhealthy_timeout": "4000",
    "pgautofailover.primary_demote_timeout": "5s",
}


class Formation:
    def __init__(self, work: Path, ports: list[int]):
        self.work = work
        self.monitor_port, *self.node_ports = ports
        self.keepers: dict[str, subprocess.Popen] = {}
        self.env = [f"XDG_CONFIG_HOME={work}/xdg/config", f"XDG_DATA_HOME={work}/xdg/data",
                    f"XDG_RUNTIME_DIR={work}/xdg/run", f"PATH={PG_BIN}:/usr/bin:/bin",
                    f"PGHOST={work}/sockets"]
        for sub in ("xdg", "xdg/config", "xdg/data", "xdg/run", "sockets"):
            own_for_server(work / sub)

    def initdb(self, name: str) -> None:
        """A cluster for pg_autoctl to take over, whose sockets live in the drill's directory:
        the system's socket directory is the system cluster's, and only its owner may write
        there (a normal user may not). pg_autoctl's own connections find them through PGHOST; a
        standby copies the setting with the rest of its primary."""
        data = self.pgdata(name)
        subprocess.run(as_server([str(PG_BIN / "initdb"), "-D", str(data), "--auth=trust",
                                  "--encoding=UTF8", "--locale=C"]),
                       check=True, capture_output=True, timeout=120, cwd="/")
        with open(data / "postgresql.conf", "a") as conf:
            conf.write(f"unix_socket_directories = '{self.work}/sockets'\n")

    def pgdata(self, name: str) -> Path:
        return self.work / name

    def autoctl(self, *args: str) -> list[str]:
        return as_server(["env", *self.env, "pg_autoctl", *args])

    def run(self, *args: str, timeout: float = 90) -> str:
        result = subprocess.run(self.autoctl(*args), capture_output=True, text=True,
                                timeout=timeout, cwd="/")
        if result.returncode != 0:
            raise RuntimeError(f"pg_autoctl {' '.join(args)}: {result.stderr.strip()[-2000:]}")
        return result.stdout

    def start_keeper(self, name: str, *args: str) -> None:
        """`pg_autoctl ... --run` or `pg_autoctl run` for a node, in a session of its own so
        that the node can be lost at once (its whole process group killed)."""
        log_file = open(self.work / f"{name}.log", "ab")
        self.keepers[name] = subprocess.Popen(self.autoctl(*args), stdout=log_file,
                                              stderr=subprocess.STDOUT, cwd="/",
                                              start_new_session=True)
        log_file.close()

    def create_monitor(self) -> None:
        data = self.pgdata("monitor")
        self.initdb("monitor")
        self.start_keeper("monitor", "create", "monitor", "--pgdata", str(data),
                          "--pgport", str(self.monitor_port), "--hostname", "127.0.0.1",
                          "--auth", "trust", "--no-ssl", "--listen", "127.0.0.1",
                          "--pgctl", str(PG_BIN / "pg_ctl"), "--run")
        self.wait(lambda: self.answers(self.monitor_port, "pg_auto_failover"), 60, "the monitor")
        for name, value in MONITOR_SETTINGS.items():
            psql(self.monitor_port, f"ALTER SYSTEM SET {name} = '{value}'", user=SUPERUSER)
        psql(self.monitor_port, "SELECT pg_reload_conf()", user=SUPERUSER)

    def monitor_uri(self) -> str:
        return (f"postgres://autoctl_node@127.0.0.1:{self.monitor_port}/pg_auto_failover"
                "?sslmode=disable")

    def create_node(self, name: str, port: int) -> None:
        self.start_keeper(name, "create", "postgres", "--pgdata", str(self.pgdata(name)),
                          "--pgport", str(port), "--hostname", "127.0.0.1", "--name", name,
                          "--dbname", DB, "--monitor", self.monitor_uri(), "--auth", "trust",
                          "--no-ssl", "--listen", "127.0.0.1", "--pgctl", str(PG_BIN / "pg_ctl"),
                          "--run")

    def rejoin(self, name: str) -> None:
        self.start_keeper(name, "run", "--pgdata", str(self.pgdata(name)))

    def lose(self, name: str) -> None:
        """The machine-loss case: the node's postmaster and its keeper die at once."""
        postmaster = self.postmaster_pid(name)
        if postmaster:
            os.kill(postmaster, signal.SIGKILL)
        keeper = self.keepers.pop(name)
        try:
            os.killpg(keeper.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        keeper.wait(timeout=30)

    def postmaster_pid(self, name: str) -> int | None:
        try:
            return int((self.pgdata(name) / "postmaster.pid").read_text().split("\n", 1)[0])
        except (OSError, ValueError):
            return None

    def states(self) -> dict[str, tuple[str, str, int]]:
        """node name -> (reported state, assigned state, port), as the monitor sees them."""
        rows = psql(self.monitor_port,
                    "SELECT nodename, reportedstate, goalstate, nodeport FROM pgautofailover.node",
                    db="pg_auto_failover", user=SUPERUSER)
        states = {}
        for line in rows.splitlines():
            name, reported, goal, port = line.split("|")
            states[name] = (reported, goal, int(port))
        return states

    def primary(self) -> str | None:
        for name, (reported, goal, _) in self.states().items():
            if reported == goal and reported in ("single", "wait_primary", "primary"):
                return name
        return None

    def settled(self, primary: str, standby: str) -> bool:
        states = self.states()
        return (states.get(primary, ("",) * 2)[:2] == ("primary", "primary") and
                states.get(standby, ("",) * 2)[:2] == ("secondary", "secondary"))

    @staticmethod
    def answers(port: int, db: str) -> bool:
        try:
            psql(port, "SELECT 1", db=db, timeout=5, user=SUPERUSER)
            return True
        except (RuntimeError, subprocess.TimeoutExpired):
            return False

    @staticmethod
    def wait(check, seconds: float, what: str) -> None:
        until = time.monotonic() + seconds
        while True:
            try:
                if check():
                    return
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
            if time.monotonic() > until:
                raise RuntimeError(f"{what}: not there within {seconds:.0f} s")
            time.sleep(0.5)

    def stop(self) -> None:
        """Stops every keeper (and so its PostgreSQL); a keeper that does not stop in time is
        killed with its process group, and any PostgreSQL left is stopped at once."""
        for name, keeper in list(self.keepers.items()):
            try:
                os.killpg(keeper.pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
        for name, keeper in list(self.keepers.items()):
            try:
                keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(keeper.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                keeper.wait(timeout=10)
        self.keepers.clear()
        for name in ("node1", "node2", "monitor"):
            if self.postmaster_pid(name) and (self.pgdata(name) / "postmaster.pid").exists():
                subprocess.run(as_server([str(PG_BIN / "pg_ctl"), "-D", str(self.pgdata(name)),
                                          "-m", "immediate", "-w", "-t", "30", "stop"]),
                               capture_output=True, timeout=60, cwd="/")


async def loaded_run(formation: Formation, service: Service, duration: float, fault_at: float,
                     fault) -> tuple[Load, float, float]:
    """The load for `duration` s, with `fault` (a coroutine function) started at `fault_at`."""
    load = Load(service.port)
    await load.sign_up()
    began = time.monotonic()
    running = asyncio.create_task(load.run(duration))
    await asyncio.sleep(fault_at)
    fault_time = time.monotonic()
    await fault()
    await running
    return load, began, fault_time


def report(title: str, command: str, load: Load, stored, began: float, fault_at: float,
           primary: str) -> dict:
    figures = judge(load.bookings, stored, began, fault_at)
    print_table(f"{title} ({command}); stored read from the new primary, {primary}", [
        ("bookings sent", figures["sent"]),
        ("acknowledged (201)", figures["acknowledged"]),
        ("stored after the change", figures["stored"]),
        ("missing (acknowledged, not stored)", figures["missing"]),
        ("duplicated", figures["duplicated"]),
        ("answered with an error", f"{figures['errors']} {figures['error_statuses']}"),
        ("answered with an error but stored", figures["error_but_stored"]),
        ("longest time without a successful booking", f"{figures['longest_without_booking_s']} s"),
        ("bookings succeed again, counted from the change", f"{figures['bookings_again_after_s']} s"),
        ("listings by status", dict(sorted(load.listings.items()))),
    ])
    return figures


def main() -> int:
    p = drill_arguments(__doc__, "monitor,node1,node2 (default: three free ports)", "logs")
    p.add_argument("--duration", type=float, default=25, help="seconds of load per run (default 25)")
    p.add_argument("--fault-at", type=float, default=8, help="seconds into each run (default 8)")
    a = p.parse_args()
    a.binary = built_binary(a.binary)
    if a.binary is None:
        return 2
    ensure_package("postgresql-15-auto-failover", "pg_autoctl")
    ports = [int(x) for x in a.ports.split(",")] if a.ports else [free_port() for _ in range(3)]
    work = a.work or Path(tempfile.mkdtemp(prefix="talvora-failover.", dir="/var/tmp"))
    own_for_server(work)
    # SIGTERM and the drill's own time limit unwind like Ctrl-C, so the clean-up runs.
    def interrupt(_signum, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGALRM, interrupt)
    signal.alarm(int(2 * a.duration + 240))  # room for a machine busy with other work
    failed = False
    with Stack() as stack:
        if not a.keep and not a.work:
            stack.push(lambda: shutil.rmtree(work, ignore_errors=True))
        formation = Formation(work, ports)
        stack.push(formation.stop)
        log(f"formation in {work}: monitor on {ports[0]}, nodes on {ports[1]} and {ports[2]}")
        formation.create_monitor()
        formation.initdb("node1")
        formation.create_node("node1", ports[1])
        formation.wait(lambda: formation.primary() == "node1", 90, "node1 as the only node")
        psql(ports[1], (ROOT / "db/schema.sql").read_text(), db=DB, user=SUPERUSER)
        # The secondary's base backup waits for a checkpoint spread over minutes unless little
        # is left to write.
        psql(ports[1], "CHECKPOINT", user=SUPERUSER)
        formation.create_node("node2", ports[2])
        formation.wait(lambda: formation.settled("node1", "node2"), 120, "node2 as the secondary")
        log("formation ready: node1 primary, node2 secondary (synchronous)")

        service = Service(a.binary, work, {})
        service.env.update(DB_HOST="127.0.0.1,127.0.0.1", DB_PORT=f"{ports[1]},{ports[2]}",
                           DB_USER=SUPERUSER, DB_NAME=DB, DB_TARGET_SESSION_ATTRS="read-write",
                           JWT_SECRET=secrets.token_hex(32), PGCONNECT_TIMEOUT="2",
                           LOGIN_MAX_FAILURES="100")
        stack.push(service.stop)
        service.start()

        async def lose_primary():
            log("losing node1: SIGKILL of its postmaster and its keeper")
            formation.lose("node1")

        load, began, fault_time = asyncio.run(
            loaded_run(formation, service, a.duration, a.fault_at, lose_primary))
        formation.wait(lambda: formation.primary() == "node2", 60, "node2 promoted")
        figures = report("Failover", "SIGKILL of the primary's postmaster and keeper", load,
                         stored_bookings(ports[2], DB, SUPERUSER), began, fault_time, "node2")
        failed |= figures["missing"] > 0 or figures["duplicated"] > 0

        log("node1 comes back and rejoins as a standby")
        formation.rejoin("node1")
        formation.wait(lambda: formation.settled("node2", "node1"), 120, "node1 as the secondary")

        async def switch_over():
            log("pg_autoctl perform switchover")
            proc = await asyncio.create_subprocess_exec(
                *formation.autoctl("perform", "switchover", "--pgdata",
                                   str(formation.pgdata("node2")), "--wait", "60"),
                stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE, cwd="/")
            _, err = await asyncio.wait_for(proc.communicate(), 90)
            if proc.returncode != 0:
                log(f"switchover said: {err.decode(errors='replace').strip()[-500:]}")

        load, began, fault_time = asyncio.run(
            loaded_run(formation, service, a.duration, a.fault_at, switch_over))
        formation.wait(lambda: formation.primary() == "node1", 60, "node1 primary again")
        figures = report("Switchover", "pg_autoctl perform switchover", load,
                         stored_bookings(ports[1], DB, SUPERUSER), began, fault_time, "node1")
        failed |= figures["missing"] > 0 or figures["duplicated"] > 0
    print("\nFAILED: acknowledged bookings missing or stored twice" if failed else
          "\nfailover drill passed: nothing acknowledged was lost or stored twice")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("failover drill interrupted (or out of time)", file=sys.stderr)
        sys.exit(2)
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print(f"failover drill could not be made: {e}", file=sys.stderr)
        sys.exit(2)
