#!/usr/bin/env python3
"""Runs a command and prints wall time, CPU time and peak memory of it and
its children as one line: "wall_s cpu_s maxrss_kib exit_status"."""
import os
import resource
import subprocess
import sys
import time

start = time.monotonic()
proc = subprocess.run(sys.argv[1:])
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.2f} {ru.ru_utime + ru.ru_stime:.2f} {ru.ru_maxrss} {proc.returncode}")
