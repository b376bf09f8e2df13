#!/usr/bin/env python3
"""Compiler and linker launcher that records each step's CPU time.

Runs the command it is given and appends one line to cpu-times.log in the working
directory (Ninja runs every step in the build directory):
    <user s> <sys s> <wall s> <output file>
bench/build-trace.py reads the file next to the traces. CPU time, unlike the wall time
in the traces, does not grow when other builds share the machine.
"""
import os
import sys
import time


def main():
    cmd = sys.argv[1:]
    if not cmd:
        sys.exit("usage: cpu-launcher.py COMMAND...")
    out = "?"
    for i, a in enumerate(cmd):
        if a == "-o" and i + 1 < len(cmd):
            out = cmd[i + 1]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    with open("cpu-times.log", "a", encoding="utf-8") as f:
        f.write(f"{usage.ru_utime:.3f} {usage.ru_stime:.3f} {wall:.3f} {out}\n")
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
