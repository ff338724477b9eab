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

The clang-tidy half costs about as much CPU as compiling the files without
optimizing (it parses each one in full); the files run on as many processes
as there are CPUs.
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


def tidy_one(build, path):
    # Only the headers of src/ and tests/ (not the generated ones of the
    # build directory, nor the system's); -w: the compiler's own warnings are
    # the build's business.
    cmd = ["clang-tidy", "-p", build, "--quiet", f"--header-filter=^{re.escape(ROOT)}/(src|tests)/",
           "--extra-arg=-w", path]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stdout, r.stderr


def plain_and_precompiled(entries, db_dir):
    """Rewrites the commands of `entries` (as argument lists) for clang-tidy.

    The build includes a header that g++ precompiled (MESHGATHER_PCH), which
    clang cannot read. The files of src/ are read without it: each must
    include what it uses. Those of tests/ read the same header precompiled
    by clang, once per set of flags, which spares parsing GoogleTest for
    each of them (about a third of their time); the header holds only the
    system's and GoogleTest's headers, which nothing reports on.
    """
    groups = {}
    for e in entries:
        args = e.pop("arguments", None) or shlex.split(e.pop("command"))
        kept, header, skip = [], None, 0
        for i, a in enumerate(args):
            if skip:
                skip -= 1
            elif a == "-include" and i + 1 < len(args) and args[i + 1].endswith("/cmake_pch.hxx"):
                header, skip = args[i + 1], 1
            elif a != "-Winvalid-pch":
                kept.append(a)
        e["arguments"] = kept
        if header and os.path.relpath(e["file"], ROOT).startswith("tests" + os.sep):
            flags = []
            skip = 0
            for i, a in enumerate(kept[1:], 1):
                if skip:
                    skip -= 1
                elif a in ("-o", "-c", "-MT", "-MF"):
                    skip = 1
                elif a != "-MD" and a != e["file"]:
                    flags.append(a)
            groups.setdefault((header, tuple(flags)), []).append(e)
    for n, ((header, flags), members) in enumerate(sorted(groups.items())):
        pch = os.path.join(db_dir, f"tests{n}.pch")
        cmd = ["clang++", *flags, "-w", "-x", "c++-header", header, "-o", pch]
        r = subprocess.run(cmd, cwd=members[0]["directory"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            continue  # read without it: slower, the same findings
        for e in members:
            e["arguments"][1:1] = ["-include-pch", pch]


def check_tidy(build):
    db = os.path.join(build, "compile_commands.json")
    if not os.path.exists(db):
        print(f"check_style: no {db}: configure the build first", file=sys.stderr)
        return False
    with open(db, encoding="utf-8") as f:
        entries = [e for e in json.load(f)
                   if os.path.relpath(e["file"], ROOT).split(os.sep)[0] in ("src", "tests")]
    work = [e["file"] for e in entries]
    with tempfile.TemporaryDirectory(prefix="check_style.") as db_dir:
        plain_and_precompiled(entries, db_dir)
        with open(os.path.join(db_dir, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda path: tidy_one(db_dir, path), work))
    findings, failures = [], []
    for path, (rc, out, err) in zip(work, results):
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
