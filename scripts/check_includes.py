#!/usr/bin/env python3
"""Checks that the modules under src/ include one another in one direction.

Every module sees all of src/ on its include path and the program links every
library, so neither the compiler nor the linker notices an include that goes
the wrong way; this does. Usage: check_includes.py [<source root>]
(default: the repository this script lives in). Prints each include that
breaks the order and exits 1 when there is one.

A module is a folder of src/ holding code (src/cluster/auth is one, src/cluster
another). A module may include its own headers and those of the modules listed
for it in ALLOWED, by folder ("cluster/transport/") or by single header
("cluster/client.h"). Headers whose first lines say "Private to <folder>/" are
for that folder and the folders in it alone.
"""

import os
import re
import sys

ALLOWED = {
    "base": [],
    "logging": ["base/"],
    "bundle": ["base/"],
    # The settings record is a header-only leaf that every room reads.
    "cluster/transport": ["base/", "cluster/rest_config.h"],
    "cluster/auth": ["base/", "cluster/transport/", "cluster/rest_config.h"],
    "cluster/kubeconfig": ["base/", "cluster/transport/", "cluster/rest_config.h"],
    "cluster/api": ["base/", "cluster/transport/", "cluster/rest_config.h"],
    "cluster": ["base/", "cluster/transport/", "cluster/auth/", "cluster/kubeconfig/", "cluster/api/"],
    "collector": ["base/", "logging/", "bundle/", "cluster/client.h"],
    "cmd": ["base/", "logging/", "bundle/", "collector/", "cluster/client.h"],
    # meshgather-view reads bundles as an outsider: never the collector's internals.
    "reader": ["base/"],
    "serve": ["base/", "reader/"],
    "redact": ["base/", "reader/", "bundle/tar_writer.h"],
    "report": ["base/", "reader/"],
    "view": ["base/", "reader/", "serve/", "report/", "redact/"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
PRIVATE = re.compile(r"Private to ([\w/]+)/")


def module_of(rel):
    """The module of a path below src/: its folder."""
    return os.path.dirname(rel)


def private_owner(path):
    """The folder a header is private to, or None."""
    with open(path, encoding="utf-8") as f:
        head = "".join(f.readline() for _ in range(4))
    m = PRIVATE.search(head)
    return m.group(1) if m else None


def check(root):
    src = os.path.join(root, "src")
    files = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith((".h", ".cc", ".h.in")):
                files.append(os.path.relpath(os.path.join(dirpath, name), src))
    problems = []
    owners = {}
    for rel in sorted(files):
        module = module_of(rel)
        if module not in ALLOWED:
            problems.append(f"src/{rel}: the folder {module}/ has no place in the order")
            continue
        with open(os.path.join(src, rel), encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if not os.path.exists(os.path.join(src, target)) and not target.startswith("base/version.h"):
                    continue  # not one of ours (generated or a system header in quotes)
                where = f"src/{rel}:{lineno}"
                if module_of(target) == module:
                    continue
                if not any(target == a or (a.endswith("/") and module_of(target) + "/" == a)
                           for a in ALLOWED[module]):
                    problems.append(f'{where}: {module}/ may not include "{target}"')
                    continue
                path = os.path.join(src, target)
                if os.path.exists(path):
                    owner = owners.setdefault(target, private_owner(path))
                    if owner is not None and module != owner and not module.startswith(owner + "/"):
                        problems.append(f'{where}: "{target}" is private to {owner}/')
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    sys.stdout.flush()
    if problems:
        print(f"check_includes: {len(problems)} include(s) against the module order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
