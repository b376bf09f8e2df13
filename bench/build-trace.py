#!/usr/bin/env python3
"""Sums clang -ftime-trace output of a build directory into tables.

Build with the traces on (a cold build, so that every file is compiled):
    CCACHE_DISABLE=1 cmake -S . -B build/trace -G Ninja ... \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -ftime-trace"
    cmake --build build/trace
then
    bench/build-trace.py build/trace [--top 25] [--prefix-strip PATH]

Prints, as Markdown tables:
  - totals: compile task-seconds (sum over files), front end / back end split, header parsing,
    template instantiation; link steps from .ninja_log;
  - files by compile time (with front end / back end / instantiation split);
  - areas (folders) by summed compile time;
  - headers by summed inclusive parse time, and in how many files they were parsed;
  - templates by summed inclusive instantiation time, grouped by name without arguments and
    by full name.

Times in trace events are inclusive: a header's time contains the headers it includes, a
template's time the instantiations it triggers. The "Total ..." figures clang writes count
only outermost events, so the totals do not double count.
"""
import argparse
import json
import os
import re
import sys
from collections import defaultdict


def find_traces(build):
    for root, _dirs, files in os.walk(build):
        for f in files:
            # clang writes foo.cpp.json next to foo.cpp.o
            if f.endswith(".json") and os.path.exists(os.path.join(root, f[:-5] + ".o")):
                yield os.path.join(root, f)


def source_of(trace_path, build):
    rel = os.path.relpath(trace_path, build)[:-5]  # drop .json -> .../foo.cpp
    # <dir>/CMakeFiles/<target>.dir/<path in that dir>
    m = re.match(r"(.*?)/?CMakeFiles/([^/]+)\.dir/(.*)", rel)
    if not m:
        return rel, "?"
    folder, target, path = m.groups()
    target = target
    # Sources outside the target's folder are written with __/ for ../
    parts = []
    for p in (folder.split("/") if folder else []) + path.split("/"):
        if p == "__":
            if parts:
                parts.pop()
        else:
            parts.append(p)
    return "/".join(parts), target


def strip_args(name):
    """'boost::asio::detail::foo<int, bar<x>>::baz' -> 'boost::asio::detail::foo<>::baz'"""
    out, depth = [], 0
    for ch in name:
        if ch == "<":
            if depth == 0:
                out.append("<>")
            depth += 1
        elif ch == ">":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def short_header(path, strip):
    for s in strip:
        if path.startswith(s):
            return path[len(s):]
    path = re.sub(r"^/usr/lib/gcc/x86_64-linux-gnu/\d+/../../../../include/c\+\+/\d+/", "<std>/", path)
    path = re.sub(r"^/usr/include/c\+\+/\d+/", "<std>/", path)
    path = re.sub(r"^/usr/include/", "", path)
    return path


def fmt_s(us):
    return f"{us / 1e6:,.1f}"


def table(headers, rows):
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="build directory compiled with -ftime-trace")
    ap.add_argument("--top", type=int, default=25, help="rows per table (default 25)")
    ap.add_argument("--source-root", help="tree root, stripped from header paths (default: read from CMakeCache.txt)")
    ap.add_argument("--file", help="only the files whose path contains this text")
    ap.add_argument("--only", choices=["totals", "files", "areas", "headers", "templates"], action="append",
                    help="print only these tables (repeatable)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    strip = []
    root = args.source_root
    if not root:
        cache = os.path.join(build, "CMakeCache.txt")
        if os.path.exists(cache):
            for line in open(cache, encoding="utf-8", errors="replace"):
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    root = line.split("=", 1)[1].strip()
    if root:
        strip.append(root.rstrip("/") + "/")

    # CPU seconds per step from bench/cpu-launcher.py, keyed by output path (relative to build).
    cpu = {}
    cpu_log = os.path.join(build, "cpu-times.log")
    if os.path.exists(cpu_log):
        for line in open(cpu_log, encoding="utf-8"):
            parts = line.split(maxsplit=3)
            if len(parts) == 4:
                cpu[os.path.normpath(parts[3].strip())] = (float(parts[0]) + float(parts[1])) * 1e6

    files = []  # (source, target, total, frontend, backend, source_parse, instantiate, cpu)
    headers = defaultdict(lambda: [0, 0])  # path -> [inclusive us, files]
    templates_full = defaultdict(lambda: [0, 0, set()])  # name -> [us, count, files]
    templates_grouped = defaultdict(lambda: [0, 0, set()])
    traces = sorted(find_traces(build))
    if not traces:
        sys.exit(f"no *.json traces next to object files under {build}")

    for path in traces:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        src, target = source_of(path, build)
        if args.file and args.file not in src:
            continue
        totals = {}
        seen_headers = set()
        # Events of one name nest (a header includes others, an instantiation triggers
        # more); sum a name only at its outermost occurrence per file so that a header
        # included from itself, or a template instantiated inside itself, counts once.
        raw = data.get("traceEvents", [])
        events = [e for e in raw if e.get("ph") == "X"]
        # Headers ("Source") are written as begin/end pairs, each begin followed by its end.
        for i, e in enumerate(raw):
            if e.get("ph") == "b" and e.get("name") == "Source" and i + 1 < len(raw):
                end = raw[i + 1]
                if end.get("ph") == "e" and end.get("name") == "Source":
                    events.append({"name": "Source", "ts": e["ts"], "dur": end["ts"] - e["ts"],
                                   "args": e.get("args", {})})
        for e in events:
            name = e.get("name", "")
            if name.startswith("Total "):
                totals[name[6:]] = e["dur"]
        # Per-name spans for the header and template tables. Events come in order of end,
        # so sort by start and keep a stack of open spans to find the outermost ones.
        spans = sorted((e for e in events if e.get("name") in ("Source", "InstantiateFunction", "InstantiateClass")),
                       key=lambda e: (e["ts"], -e["dur"]))
        open_by_key = defaultdict(list)  # key -> list of end times of open spans
        for e in spans:
            detail = e.get("args", {}).get("detail", "")
            if e["name"] == "Source":
                key = ("h", detail)
            else:
                key = ("t", detail)
            stack = open_by_key[key]
            while stack and stack[-1] <= e["ts"]:
                stack.pop()
            outermost = not stack
            stack.append(e["ts"] + e["dur"])
            if not outermost:
                continue
            if key[0] == "h":
                h = short_header(detail, strip)
                headers[h][0] += e["dur"]
                if h not in seen_headers:
                    headers[h][1] += 1
                    seen_headers.add(h)
            else:
                for table_, k in ((templates_full, detail), (templates_grouped, strip_args(detail))):
                    t = table_[k]
                    t[0] += e["dur"]
                    t[1] += 1
                    t[2].add(src)
        inst = totals.get("InstantiateFunction", 0) + totals.get("InstantiateClass", 0)
        obj = os.path.normpath(os.path.relpath(path, build)[:-5] + ".o")
        files.append((src, target, totals.get("ExecuteCompiler", 0), totals.get("Frontend", 0),
                      totals.get("Backend", 0), totals.get("Source", 0), inst, cpu.get(obj)))

    # Link and other non-compile steps from the ninja log (last entry per output wins).
    links = []
    ninja_log = os.path.join(build, ".ninja_log")
    steps = {}
    if os.path.exists(ninja_log):
        for line in open(ninja_log, encoding="utf-8"):
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= 4:
                steps[parts[3]] = (int(parts[0]), int(parts[1]))
    for out, (start, end) in steps.items():
        if not out.endswith(".o") and "verify_globs" not in out:
            links.append((out, (end - start) * 1000, cpu.get(os.path.normpath(out))))
    span = (max(e for _s, e in steps.values()) - min(s for s, _e in steps.values())) * 1000 if steps else 0

    want = set(args.only or ["totals", "files", "areas", "headers", "templates"])
    top = args.top
    total = sum(f[2] for f in files)
    have_cpu = bool(cpu)
    # With CPU times, files are ranked by them (they do not depend on the machine's load).
    rank = (lambda f: -(f[7] or 0)) if have_cpu else (lambda f: -f[2])

    if "totals" in want:
        print("## Totals\n")
        rows = [("compiled files", len(files))]
        if have_cpu:
            rows += [
                ("compile CPU seconds (user + sys, sum of files)", fmt_s(sum(f[7] or 0 for f in files))),
                ("link CPU seconds", fmt_s(sum(l[2] or 0 for l in links))),
            ]
        rows += [
            ("compile task-seconds, wall (sum of files' traces)", fmt_s(total)),
            ("  front end (parse + instantiate)", fmt_s(sum(f[3] for f in files))),
            ("    header parsing", fmt_s(sum(f[5] for f in files))),
            ("    template instantiation", fmt_s(sum(f[6] for f in files))),
            ("  back end (optimise + code generation)", fmt_s(sum(f[4] for f in files))),
            ("link/archive steps", len(links)),
            ("link/archive task-seconds, wall", fmt_s(sum(l[1] for l in links))),
            ("ninja wall time, first step start to last step end (s)", fmt_s(span)),
        ]
        print(table(["what", "value"], rows))
        print()

    if "files" in want:
        print(f"## Files by compile time (top {top} of {len(files)})\n")
        rows = []
        for src, target, t, fe, be, so, inst, c in sorted(files, key=rank)[:top]:
            row = (src, target) + ((fmt_s(c or 0),) if have_cpu else ()) + (
                fmt_s(t), fmt_s(fe), fmt_s(so), fmt_s(inst), fmt_s(be))
            rows.append(row)
        print(table(["file", "target"] + (["CPU s"] if have_cpu else []) +
                    ["wall s", "front s", "headers s", "instantiate s", "back s"], rows))
        print()
        if links:
            print(f"### Link and archive steps (top {min(top, 10)})\n")
            rows = [(out, fmt_s(us)) + ((fmt_s(c or 0),) if have_cpu else ())
                    for out, us, c in sorted(links, key=lambda l: -l[1])[:min(top, 10)]]
            print(table(["output", "wall s"] + (["CPU s"] if have_cpu else []), rows))
            print()

    if "areas" in want:
        areas = defaultdict(lambda: [0, 0])
        for f in files:
            folder = os.path.dirname(f[0]) or "."
            areas[folder][0] += (f[7] or 0) if have_cpu else f[2]
            areas[folder][1] += 1
        unit = "CPU" if have_cpu else "wall"
        print(f"## Folders by summed compile time, {unit} (top {top})\n")
        rows = [(a, n, fmt_s(t), fmt_s(t / n)) for a, (t, n) in sorted(areas.items(), key=lambda x: -x[1][0])[:top]]
        print(table(["folder", "files", f"total {unit} s", f"per file {unit} s"], rows))
        print()

    if "headers" in want:
        print(f"## Headers by summed inclusive parse time (top {top})\n")
        rows = [(h, n, fmt_s(t), fmt_s(t / n)) for h, (t, n) in sorted(headers.items(), key=lambda x: -x[1][0])[:top]]
        print(table(["header", "files", "total s", "per file s"], rows))
        print()

    if "templates" in want:
        def shorten(s, n=140):
            s = s.replace("|", "\\|")
            return s if len(s) <= n else s[: n - 1] + "…"

        print(f"## Templates by summed inclusive instantiation time, arguments dropped (top {top})\n")
        rows = [(shorten(k), c, len(fs), fmt_s(t)) for k, (t, c, fs) in
                sorted(templates_grouped.items(), key=lambda x: -x[1][0])[:top]]
        print(table(["template", "instantiations", "files", "total s"], rows))
        print()
        print(f"## Templates by summed inclusive instantiation time, full name (top {top})\n")
        rows = [(shorten(k), c, len(fs), fmt_s(t)) for k, (t, c, fs) in
                sorted(templates_full.items(), key=lambda x: -x[1][0])[:top]]
        print(table(["template", "instantiations", "files", "total s"], rows))
        print()


if __name__ == "__main__":
    main()
