#!/usr/bin/env python3
"""Checks the style of src/ and tests/ with the project's own settings.

    scripts/check_style.py [--format-only | --tidy-only] [<build dir>]

clang-format (.clang-format) must leave every .h and .cc of src/, tests/,
bench/ and fuzz/ as it is (tests/include_order/ has a .clang-format of its
own that leaves its test data alone), and
clang-tidy (.clang-tidy: the naming rules of ARCHITECTURE.md and a few checks
of likely faults) must report nothing on the source files in the build
directory's compile_commands.json (default build-check/, which configuring
writes; nothing needs to be built) and the headers of src/ and tests/ they
include. Prints what it finds and exits 1 when there is anything.

clang-tidy parses every file afresh, and most of that time goes into the
standard library and GoogleTest headers. So those are parsed once for all
files that share their compile flags, into a precompiled header under
<build dir>/style/, and each file is checked on top of it; the files run on
as many processes as there are CPUs.
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Parsed once per set of compile flags: what most files include.
PRELUDE = ["algorithm", "atomic", "chrono", "cstdint", "cstring", "functional", "map", "memory",
           "mutex", "optional", "set", "string", "string_view", "thread", "utility", "vector"]
TEST_PRELUDE = ["gtest/gtest.h", "gmock/gmock.h", "filesystem", "fstream", "regex", "sstream"]
WARNING = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*)$")


def sources(dirs, exts):
    for d in dirs:
        for dirpath, dirnames, names in os.walk(os.path.join(ROOT, d)):
            dirnames.sort()
            for name in sorted(names):
                if name.endswith(exts):
                    yield os.path.join(dirpath, name)


def check_format():
    files = list(sources(["src", "tests", "bench", "fuzz"], (".h", ".cc")))
    r = subprocess.run(["clang-format", "--dry-run", "--Werror", "--style=file"] + files,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        changed = sorted({m.group(1) for m in map(WARNING.match, r.stdout.splitlines()) if m})
        for f in changed:
            print(f"{os.path.relpath(f, ROOT)}: not formatted as .clang-format says")
        print(r.stdout[-4000:] if not changed else "", end="")
        print(f"check_style: clang-format would change {len(changed)} file(s); "
              "run clang-format -i on them", file=sys.stderr)
        return False
    print(f"check_style: clang-format: {len(files)} files as they should be")
    return True


def flags_of(entry):
    """The compile flags of a compile_commands.json entry, without the file
    and its output, and without -Werror (clang's own warnings are not ours to
    check here)."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a in ("-c", entry["file"]) or a.startswith("-Werror"):
            continue
        else:
            out.append(a)
    return out


def build_prelude(build, n, flags):
    """Precompiles the prelude for files compiled with `flags`; None when it
    cannot (the files are then checked without it)."""
    tests = any(f.startswith("-DGTEST") for f in flags)
    os.makedirs(os.path.join(build, "style"), exist_ok=True)
    header = os.path.join(build, "style", f"prelude{n}.h")
    pch = header + ".pch"
    with open(header, "w", encoding="utf-8") as f:
        for h in PRELUDE + (TEST_PRELUDE if tests else []):
            f.write(f"#include <{h}>\n")
    r = subprocess.run(["clang++", "-x", "c++-header"] + flags + ["-w", header, "-o", pch],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return pch if r.returncode == 0 else None


def tidy_one(build, path, pch):
    cmd = ["clang-tidy", "-p", build, "--quiet", f"--header-filter=^{re.escape(ROOT)}/(src|tests)/",
           "--extra-arg=-w"]
    if pch:
        cmd += ["--extra-arg=-include-pch", f"--extra-arg={pch}"]
    r = subprocess.run(cmd + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stdout, r.stderr


def check_tidy(build):
    db = os.path.join(build, "compile_commands.json")
    if not os.path.exists(db):
        print(f"check_style: no {db}: configure the build first", file=sys.stderr)
        return False
    with open(db, encoding="utf-8") as f:
        entries = [e for e in json.load(f)
                   if os.path.relpath(e["file"], ROOT).split(os.sep)[0] in ("src", "tests")]
    groups = {}
    for e in entries:
        groups.setdefault(tuple(flags_of(e)), []).append(e["file"])
    jobs = os.cpu_count() or 2
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        pchs = dict(zip(groups, pool.map(lambda g: build_prelude(build, g[0], list(g[1])),
                                         enumerate(groups)))) if groups else {}
        work = [(path, pchs[flags]) for flags, paths in groups.items() for path in paths]
        results = list(pool.map(lambda w: tidy_one(build, *w), work))
    findings, failures = [], []
    for (path, _), (rc, out, err) in zip(work, results):
        lines = out.splitlines()
        for i, line in enumerate(lines):
            m = WARNING.match(line)
            if m:
                findings.append((os.path.relpath(m.group(1), ROOT), int(m.group(2)), int(m.group(3)),
                                 m.group(4), m.group(5)))
        if rc != 0 and not any(WARNING.match(l) for l in lines):
            failures.append(f"{os.path.relpath(path, ROOT)}: clang-tidy failed:\n{out}{err}")
    for f in failures:
        print(f)
    unique = sorted(set(findings))
    for f, line, col, kind, text in unique:
        print(f"{f}:{line}:{col}: {kind}: {text}")
    if unique or failures:
        print(f"check_style: clang-tidy: {len(unique)} finding(s), {len(failures)} failure(s)",
              file=sys.stderr)
        return False
    print(f"check_style: clang-tidy: {len(work)} files and their headers clean")
    return True


def main():
    args = sys.argv[1:]
    only = args.pop(0) if args and args[0] in ("--format-only", "--tidy-only") else None
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build-check"))
    ok = True
    if only != "--tidy-only":
        ok = check_format() and ok
    if only != "--format-only":
        ok = check_tidy(build) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
