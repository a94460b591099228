#!/usr/bin/env python3
"""Runs one command and prints its wall time, CPU and peak RSS as JSON.

    bench/time_one.py LOG -- COMMAND [ARG...]

The clock is read just before the child is started and just after it is
reaped, and CPU (user + sys) and peak RSS come from the kernel's account of
the child (wait4), so nothing of a shell, `date` or `/usr/bin/time` is
counted: on a run of 20 ms those were worth a tenth of it. The child's
standard output and error go to LOG. Exits with the child's status.
"""
import json
import os
import sys
import time

if len(sys.argv) < 4 or sys.argv[2] != "--":
    sys.exit(__doc__)
log = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
start = time.perf_counter()
pid = os.posix_spawnp(sys.argv[3], sys.argv[3:], os.environ, file_actions=[
    (os.POSIX_SPAWN_DUP2, log, 1), (os.POSIX_SPAWN_DUP2, log, 2)])
_, status, usage = os.wait4(pid, 0)
end = time.perf_counter()
print(json.dumps({"wall": round(end - start, 6), "cpu": round(usage.ru_utime + usage.ru_stime, 6),
                  "rss": usage.ru_maxrss}))
sys.exit(os.waitstatus_to_exitcode(status))
