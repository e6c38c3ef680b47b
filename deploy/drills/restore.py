#!/usr/bin/env python3
"""Restore drill: a private PostgreSQL cluster archiving its WAL to a local pgBackRest
repository, a full backup, bookings through the service, an instant noted, more bookings and
some appointments deleted by mistake, then a point-in-time restore to the noted instant into a
new data directory. The restored cluster must hold exactly the bookings acknowledged before the
instant: every one of them (the mistaken deletions undone), none made after it.

    python3 deploy/drills/restore.py [--binary build/release/talvora] [--ports A,B]
                                     [--work DIR] [--seconds S] [--keep]

Exit status: 0 when the restored bookings are exactly those acknowledged before the instant; 1
otherwise; 2 when the drill could not be made; 77 when pgBackRest is missing and cannot be
installed. Everything started is stopped on the way out; every wait is bounded.
"""
from __future__ import annotations

import asyncio
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from drill import (ROOT, Load, as_server, built_binary, drill_arguments, ensure_package,  # noqa: E402
                   log, own_for_server, print_table, psql, stored_bookings)

sys.path.insert(0, str(ROOT / "bench" / "soak"))
from harness import Cluster, Service, Stack, free_port  # noqa: E402

DB = "talvora_db"
STANZA = "talvora"


class Repository:
    """A pgBackRest repository in a local directory, for one cluster (one stanza)."""

    def __init__(self, work: Path, data: Path, port: int):
        self.config = work / "pgbackrest.conf"
        for sub in ("repo", "log", "lock", "spool"):
            own_for_server(work / sub)
        self.config.write_text(
            "[global]\n"
            f"repo1-path={work}/repo\n"
            "repo1-retention-full=2\n"
            f"log-path={work}/log\n"
            f"lock-path={work}/lock\n"
            f"spool-path={work}/spool\n"
            "log-level-console=warn\n"
            "start-fast=y\n"
            "compress-type=lz4\n"
            f"\n[{STANZA}]\n"
            f"pg1-path={data}\n"
            f"pg1-port={port}\n"
            "pg1-user=postgres\n"
            f"pg1-socket-path={data}\n")
        self.config.chmod(0o644)

    def command(self, *args: str) -> list[str]:
        return as_server(["pgbackrest", f"--config={self.config}", f"--stanza={STANZA}", *args])

    def run(self, *args: str, timeout: float = 120) -> str:
        result = subprocess.run(self.command(*args), capture_output=True, text=True,
                                timeout=timeout, cwd="/")
        if result.returncode != 0:
            raise RuntimeError(f"pgbackrest {' '.join(args)}: "
                               f"{(result.stdout + result.stderr).strip()[-2000:]}")
        return result.stdout


async def book(service: Service, load: Load, seconds: float) -> None:
    if not load.tokens:
        await load.sign_up()
    await load.run(seconds)


def main() -> int:
    p = drill_arguments(__doc__, "the cluster's and the restored one's (default: free ports)",
                        "logs, repository")
    p.add_argument("--seconds", type=float, default=6, help="seconds of bookings before and after the instant")
    a = p.parse_args()
    a.binary = built_binary(a.binary)
    if a.binary is None:
        return 2
    ensure_package("pgbackrest", "pgbackrest")
    ports = [int(x) for x in a.ports.split(",")] if a.ports else [free_port(), free_port()]
    work = a.work or Path(tempfile.mkdtemp(prefix="talvora-restore.", dir="/var/tmp"))
    own_for_server(work)

    def interrupt(_signum, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGALRM, interrupt)
    signal.alarm(int(2 * a.seconds + 200))  # room for a machine busy with other work
    with Stack() as stack:
        if not a.keep and not a.work:
            stack.push(lambda: shutil.rmtree(work, ignore_errors=True))
        cluster = Cluster(work / "data", ports[0])
        stack.push(cluster.stop)
        cluster.start()
        repository = Repository(work, cluster.data, ports[0])
        # WAL archiving needs a restart to take effect.
        # archive_command runs as the server's user already.
        archive = f"pgbackrest --config={repository.config} --stanza={STANZA} archive-push %p"
        psql(ports[0], "ALTER SYSTEM SET archive_mode = on")
        psql(ports[0], f"ALTER SYSTEM SET archive_command = '{archive}'")
        cluster.stop()
        cluster.start()
        cluster.apply_schema(DB, ROOT / "db/schema.sql")
        repository.run("stanza-create")
        repository.run("check")
        began = time.monotonic()
        repository.run("backup", "--type=full", timeout=300)
        log(f"full backup taken in {time.monotonic() - began:.1f} s")

        service = Service(a.binary, work, {})
        service.env.update(DB_PORT=str(ports[0]), DB_USER="postgres", DB_NAME=DB,
                           JWT_SECRET=secrets.token_hex(32))
        stack.push(service.stop)
        service.start()
        before = Load(service.port)
        asyncio.run(book(service, before, a.seconds))
        # Every booking before this point has its answer: the instant lies after all of them.
        time.sleep(0.2)
        instant = psql(ports[0], "SELECT clock_timestamp()", db=DB).strip()
        time.sleep(0.2)
        stored_at_instant = stored_bookings(ports[0], DB)
        after = Load(service.port)
        asyncio.run(book(service, after, a.seconds))
        deleted = int(psql(ports[0], "WITH gone AS (DELETE FROM appointment WHERE id IN "
                                     "(SELECT id FROM appointment ORDER BY id LIMIT 25) "
                                     "RETURNING 1) SELECT count(*) FROM gone", db=DB).strip())
        log(f"instant noted: {instant}; {deleted} appointments deleted by mistake afterwards")
        service.stop()
        # The WAL holding the mistake reaches the repository (check switches segments and waits).
        repository.run("check")
        stored_before_restore = stored_bookings(ports[0], DB)
        cluster.stop()

        restored = Cluster(work / "restored", ports[1])
        own_for_server(restored.data)
        began = time.monotonic()
        repository.run("restore", f"--pg1-path={restored.data}", "--type=time",
                       f"--target={instant}", "--target-action=promote", "--archive-mode=off",
                       timeout=300)
        stack.push(restored.stop)
        restored.start()
        restore_seconds = time.monotonic() - began
        stored_after = stored_bookings(ports[1], DB)

    acknowledged_before = {(b.email, b.instant) for b in before.bookings if b.status == 201}
    acknowledged_after = {(b.email, b.instant) for b in after.bookings if b.status == 201}
    ours_before = {(b.email, b.instant) for b in before.bookings}
    restored_before = {k for k, n in stored_after.items() if k in ours_before}
    missing = acknowledged_before - restored_before
    # Bookings answered with an error may or may not have been stored; any that were are
    # named, and the figure that must be 0 counts acknowledged ones only.
    unacknowledged_stored = restored_before - acknowledged_before
    later_present = {k for k in stored_after if k in acknowledged_after}
    present_before_restore = sum(1 for k in acknowledged_before if k in stored_before_restore)
    print_table(f"Restore to {instant} (pgbackrest restore --type=time, into a new data directory)", [
        ("bookings acknowledged before the instant", len(acknowledged_before)),
        ("stored at the instant (read then)", sum(1 for k in stored_at_instant if k in ours_before)),
        ("bookings acknowledged after the instant", len(acknowledged_after)),
        ("appointments deleted by mistake after the instant", deleted),
        ("acknowledged-before bookings still there before the restore", present_before_restore),
        ("bookings in the restored cluster (made before the instant)", len(restored_before)),
        ("difference: acknowledged before, missing after the restore", len(missing)),
        ("answered with an error but restored", len(unacknowledged_stored)),
        ("made after the instant yet restored", len(later_present)),
        ("restore and recovery took", f"{restore_seconds:.1f} s"),
    ])
    failed = bool(missing) or bool(later_present)
    print("\nFAILED: the restore does not hold exactly the bookings acknowledged before the instant"
          if failed else "\nrestore drill passed: exactly the bookings acknowledged before the instant")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("restore drill interrupted (or out of time)", file=sys.stderr)
        sys.exit(2)
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        print(f"restore drill could not be made: {e}", file=sys.stderr)
        sys.exit(2)
