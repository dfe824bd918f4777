#!/usr/bin/env python3
"""Checks that no module includes anything above it.

Each internal/<module>/CMakeLists.txt names the libraries the module links
(corvid_module(<name> DEPS ... TEST_DEPS ...)). A module's code may include
only its own headers and those of the modules it links, directly or through
them; its tests may also include their TEST_DEPS and testing/. Production
code never includes testing/. The foundations keep a fixed order (base, then
crypto, json and sys, then net) and link no system module. The link graph
must have no cycles.

Exit status 1 and one line per violation when something is wrong.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
INTERNAL = os.path.join(ROOT, "internal")
FOUNDATION_RANK = {"base": 0, "crypto": 1, "json": 1, "sys": 1, "net": 2}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/[^"]+"', re.M)


def read_modules():
    mods = {}
    for name in sorted(os.listdir(INTERNAL)):
        cml = os.path.join(INTERNAL, name, "CMakeLists.txt")
        if not os.path.isfile(cml):
            continue
        text = re.sub(r"#[^\n]*", "", open(cml).read())
        m = re.search(r"corvid_module\(\s*(\w+)(.*?)\)", text, re.S)
        if not m:
            continue
        words = m.group(2).split()
        deps, test_deps, cur = set(), set(), None
        for w in words:
            if w in ("DEPS", "TEST_DEPS"):
                cur = w
            elif w in ("SINGLE_PROCESS",):
                cur = None
            elif cur and w.startswith("corvid_"):
                (deps if cur == "DEPS" else test_deps).add(w[len("corvid_"):])
        mods[name] = (deps, test_deps)
    return mods


def closure(mods, start):
    seen, todo = set(), list(start)
    while todo:
        m = todo.pop()
        if m in seen:
            continue
        seen.add(m)
        if m in mods:
            todo.extend(mods[m][0])
    return seen


def find_cycle(mods):
    state = {}

    def visit(m, path):
        state[m] = 1
        for d in sorted(mods.get(m, (set(), set()))[0]):
            if state.get(d) == 1:
                return path + [m, d]
            if d not in state:
                c = visit(d, path + [m])
                if c:
                    return c
        state[m] = 2
        return None

    for m in mods:
        if m not in state:
            c = visit(m, [])
            if c:
                return c
    return None


def main():
    mods = read_modules()
    problems = []
    cycle = find_cycle(mods)
    if cycle:
        problems.append("link cycle: " + " -> ".join(cycle))
    for name, (deps, _) in mods.items():
        if name in FOUNDATION_RANK:
            for d in deps:
                if d not in FOUNDATION_RANK or FOUNDATION_RANK[d] >= FOUNDATION_RANK[name]:
                    problems.append(f"internal/{name}: a foundation links {d}, which is not below it")
    for name, (deps, test_deps) in mods.items():
        prod_ok = {name} | closure(mods, deps)
        test_ok = prod_ok | closure(mods, test_deps) | {"testing"}
        folder = os.path.join(INTERNAL, name)
        for dirpath, _, files in os.walk(folder):
            for f in sorted(files):
                if not f.endswith((".h", ".cpp", ".cc")):
                    continue
                path = os.path.join(dirpath, f)
                is_test = f.endswith("_test.cpp")
                allowed = test_ok if is_test else prod_ok
                text = open(path, encoding="utf-8", errors="replace").read()
                for inc in INCLUDE.finditer(text):
                    target = inc.group(1)
                    if target in allowed:
                        continue
                    if not os.path.isdir(os.path.join(INTERNAL, target)) and target != "testing":
                        continue  # not one of ours
                    line = text.count("\n", 0, inc.start()) + 1
                    rel = os.path.relpath(path, ROOT)
                    why = "test code only" if target == "testing" else f"not linked by corvid_{name}"
                    problems.append(f"{rel}:{line}: includes {target}/ ({why})")
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} violation(s)", file=sys.stderr)
        return 1
    print(f"check-layers: {len(mods)} modules, no upward includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
