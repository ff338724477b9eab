#!/usr/bin/env python3
"""Checks that the modules under src/ include one another in one direction.

Every module sees all of src/ on its include path and the program links every
library, so neither the compiler nor the linker notices an include that goes
the wrong way; this does. Usage: check_includes.py [<source root>]
(default: the repository this script lives in). Prints each include that
breaks the order and exits 1 when there is one.

The order is written once, in the `meshgather_module(...)` lines of the root
CMakeLists.txt, which this reads:

    meshgather_module(<folder> <library>... [HEADERS <header>...])

A module is a folder of src/ holding code (src/cluster/auth is one, src/cluster
another); its library is mg_<folder with "/" as "_">. A module may include
its own headers, those of the modules whose libraries it links (mg_base lets
it include base/...), and the single headers after HEADERS (header-only ones
of a module it cannot link, such as a leaf record higher up). Headers whose
first lines say "Private to <folder>/" are for that folder and the folders in
it alone. The other libraries of a line are checked against the headers the
module includes: a library in LIBRARY_HEADERS is named exactly by the modules
that include its headers themselves (one it merely passes on is not named).
"""

import os
import re
import sys

# The external libraries whose use is checked, by the headers that use them.
LIBRARY_HEADERS = {
    "PkgConfig::CURL": ("curl/",),
    "PkgConfig::YAML": ("yaml.h",),
    "PkgConfig::UTF8PROC": ("utf8proc.h",),
    "ZLIB::ZLIB": ("zlib.h",),
    "PkgConfig::LIBARCHIVE": ("archive.h", "archive_entry.h"),
    "PkgConfig::HTTPLIB": ("httplib.h",),
    "PkgConfig::OPENSSL": ("openssl/",),
    "PkgConfig::PCRE2": ("pcre2.h",),
}

MODULE_LINE = re.compile(r"^[ \t]*meshgather_module\(([^)]*)\)", re.MULTILINE)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
PRIVATE = re.compile(r"Private to ([\w/]+)/")


class Module:
    def __init__(self, folder, libraries, headers):
        self.folder = folder
        self.libraries = libraries  # everything it links, ours and others
        self.headers = headers      # single headers after HEADERS


def read_modules(root):
    """The modules of <root>/CMakeLists.txt, by folder, in their order."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = "\n".join(line.split("#", 1)[0] for line in f.read().splitlines())
    modules = {}
    for m in MODULE_LINE.finditer(text):
        words = m.group(1).split()
        folder, rest = words[0], words[1:]
        headers = rest[rest.index("HEADERS") + 1:] if "HEADERS" in rest else []
        libraries = rest[:rest.index("HEADERS")] if "HEADERS" in rest else rest
        modules[folder] = Module(folder, libraries, headers)
    return modules


def allowed_of(module, modules):
    """What `module` may include: folders ("base/") and single headers."""
    folder_of = {"mg_" + f.replace("/", "_"): f for f in modules}
    return [folder_of[lib] + "/" for lib in module.libraries if lib in folder_of] + module.headers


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
    modules = read_modules(root)
    src = os.path.join(root, "src")
    files = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith((".h", ".cc", ".h.in")):
                files.append(os.path.relpath(os.path.join(dirpath, name), src))
    problems = []
    owners = {}
    used = {}  # module -> the checked libraries its own files include
    for rel in sorted(files):
        module = module_of(rel)
        if module not in modules:
            problems.append(f"src/{rel}: the folder {module}/ has no meshgather_module line in CMakeLists.txt")
            continue
        allowed = allowed_of(modules[module], modules)
        with open(os.path.join(src, rel), encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                s = SYSTEM_INCLUDE.match(line)
                if s:
                    for lib, prefixes in LIBRARY_HEADERS.items():
                        if s.group(1).startswith(prefixes):
                            used.setdefault(module, {}).setdefault(lib, f"src/{rel}:{lineno}")
                    continue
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
                           for a in allowed):
                    problems.append(f'{where}: {module}/ may not include "{target}"')
                    continue
                path = os.path.join(src, target)
                if os.path.exists(path):
                    owner = owners.setdefault(target, private_owner(path))
                    if owner is not None and module != owner and not module.startswith(owner + "/"):
                        problems.append(f'{where}: "{target}" is private to {owner}/')
    for folder, module in modules.items():
        mine = used.get(folder, {})
        for lib in module.libraries:
            if lib in LIBRARY_HEADERS and lib not in mine:
                problems.append(f"CMakeLists.txt: {folder} links {lib} but none of its files includes its headers")
        for lib, where in sorted(mine.items()):
            if lib not in module.libraries:
                problems.append(f"{where}: {folder} uses {lib} without naming it in its meshgather_module line")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    sys.stdout.flush()
    if problems:
        print(f"check_includes: {len(problems)} problem(s) against the module order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
