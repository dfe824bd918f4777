#!/usr/bin/env python3
"""Finds names local to a source file that another source of the same target
also defines.

The builds compile each target's sources in batches (unity builds): the
files of a batch become one translation unit, so what each file keeps to
itself (anonymous namespaces, static functions and variables) meets the
other files' local names. The same name twice with the same signature fails
to compile; with another signature it may silently become an overload, and a
call in one file can then reach the other file's function. This check
refuses both before anything is compiled, for every target, whatever the
batches hold today.

usage: scripts/check-unity.py BUILD_DIR   (a configured build folder)
"""
import collections
import os
import re
import sys

KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "static_assert",
    "noexcept", "requires", "operator", "alignas", "throw", "new", "delete",
}


def strip(text):
    """The source without comments, string and character literals and
    preprocessor lines (their places kept as blanks)."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 1
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
            continue
        if c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                i = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""')
                continue
        if c in "\"'":
            # A ' between digits separates them (1'000).
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        if c == "\n":
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        out.append(c)
        i += 1
    return "".join(out)


def declared_name(stmt):
    """The name a namespace-scope declaration introduces, or None."""
    s = " ".join(stmt.split())
    if not s or s.startswith(("namespace", "using namespace", "extern ", "friend ", "template <> ")):
        return None
    # "using a::b;" brings in a name declared elsewhere: the same one in
    # every file, which may be repeated.
    if re.match(r"^using\s+(typename\s+)?[\w:]*::\w+$", s):
        return None
    s = re.sub(r"^template\s*<.*?>\s*(?=[A-Za-z_])", "", s)
    m = re.match(r"^(?:(?:static|inline|constexpr|constinit|const|volatile|thread_local|\[\[[^\]]*\]\])\s+)*"
                 r"(?:class|struct|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s+)?([A-Za-z_]\w*)", s)
    if m:
        return m.group(1)
    m = re.match(r"^using\s+([A-Za-z_]\w*)\s*=\s*(.*)$", s)
    if m:
        # The same alias may be declared again; only a different one clashes.
        return m.group(1), m.group(2)
    # A function: the name before the first "(" outside angle brackets.
    depth = 0
    for k, ch in enumerate(s):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth = max(0, depth - 1)
        elif ch in "={" and depth == 0:
            break
        elif ch == "(" and depth == 0:
            m = re.search(r"([A-Za-z_]\w*)\s*$", s[:k])
            if not m or m.group(1) in KEYWORDS:
                return None
            name = m.group(1)
            # Macros at namespace scope (TEST, TEST_F, MATCHER_P...) are no names.
            if name.isupper() or (name[:1].isupper() and "_" in name and name.upper() == name):
                return None
            if re.search(r"operator\s*\S*$", s[:k]):
                return None
            return name
    # A variable: the last name before "=", "{" or the end.
    m = re.match(r"^(.*?)(?:=|\{|$)", s)
    m = re.search(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\])*\s*$", m.group(1)) if m else None
    if m and m.group(1) not in KEYWORDS and " " in s.strip():
        return m.group(1)
    return None


def local_names(path):
    """Names with internal linkage that the file defines at namespace scope:
    in an anonymous namespace, or static outside any class."""
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    names = {}
    stack = []  # "anon", "named" or "block"
    stmt = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        at_namespace_scope = all(k in ("anon", "named") for k in stack)
        if c == "{":
            head = "".join(stmt).strip()
            if at_namespace_scope and re.fullmatch(r"(inline\s+)?namespace", head):
                stack.append("anon")
            elif at_namespace_scope and re.match(r"^(inline\s+)?namespace\s+[\w:]+$", head):
                stack.append("named")
            elif at_namespace_scope and re.fullmatch(r'extern\s*""', head):
                stack.append("named")
            else:
                if at_namespace_scope:
                    record(names, head, stack)
                stack.append("block")
            stmt = []
        elif c == "}":
            if stack:
                stack.pop()
            stmt = []
        elif c == ";":
            if at_namespace_scope:
                record(names, "".join(stmt), stack)
            stmt = []
        else:
            stmt.append(c)
        i += 1
    return names


def record(names, stmt, stack):
    s = stmt.strip()
    internal = "anon" in stack or re.match(r"^(?:\[\[[^\]]*\]\]\s*)?static\b", s)
    if not internal:
        return
    # A declaration whose body follows (or a prototype) names the same thing.
    name = declared_name(s)
    if isinstance(name, tuple):
        names.setdefault(name[0], name[1])
    elif name:
        names[name] = None


def targets(build_dir):
    """Target name -> its sources, read from the batches CMake wrote."""
    found = collections.defaultdict(set)
    for root, _dirs, files in os.walk(build_dir):
        if os.path.basename(root) != "Unity":
            continue
        target = os.path.basename(os.path.dirname(root)).removesuffix(".dir")
        for f in files:
            if not f.endswith((".cxx", ".c")):
                continue
            for line in open(os.path.join(root, f), encoding="utf-8"):
                m = re.match(r'#include "(.+)"', line)
                if m:
                    found[target].add(m.group(1))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build_dir = sys.argv[1]
    all_targets = targets(build_dir)
    if not all_targets:
        sys.exit(f"check-unity: no unity batches under {build_dir} (configured with CORVID_UNITY_BUILD=ON?)")
    cache = {}
    clashes = []
    for target, sources in sorted(all_targets.items()):
        where = collections.defaultdict(list)
        aliases = collections.defaultdict(set)
        for src in sorted(sources):
            if src not in cache:
                cache[src] = local_names(src)
            for name, alias_of in cache[src].items():
                where[name].append(src)
                aliases[name].add(alias_of)
        for name, files in sorted(where.items()):
            same_alias = len(aliases[name]) == 1 and None not in aliases[name]
            if len(files) > 1 and not same_alias:
                clashes.append((target, name, files))
    top = os.path.commonpath([s for srcs in all_targets.values() for s in srcs])
    top = os.path.dirname(top) if os.path.isfile(top) else top
    for target, name, files in clashes:
        rel = ", ".join(os.path.relpath(f, top) for f in files)
        print(f"check-unity: {target}: '{name}' is local to more than one source: {rel}")
    if clashes:
        print(f"check-unity: {len(clashes)} name(s) would meet in one batch; give each its own name, "
              "or share one definition through a header", file=sys.stderr)
        sys.exit(1)
    print(f"check-unity: {len(all_targets)} targets, no local name defined twice")


if __name__ == "__main__":
    main()
