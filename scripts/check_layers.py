#!/usr/bin/env python3
"""The program's modules form layers, and includes only go down or sideways.

A module is the first folder under bin/bridge/src, or the stem of a file that
sits there directly (`config/paths.hpp` and `config.hpp` are both `config`).
Fails when a module is in no layer, when an include goes up a layer, when the
modules include each other in a cycle, when an exception below is no longer
needed, and when a shared helper is defined more than once (outside the
known copies listed below).
Usage: check_layers.py [ROOT]
"""
import collections
import os
import re
import sys

# Lowest first. A module may include its own layer and the ones below it;
# within a layer the includes must not form a cycle.
LAYERS = [
    ("foundation", [
        "activity", "append_pieces", "base64", "basedirs", "brand", "byte_words", "debug_quoted", "decimal",
        "drift", "ed25519", "environment", "fd_write", "fsutil", "hash", "held_cases", "html", "ids", "logging",
        "machine_root", "named_cases", "obs", "progress", "runtime", "single_instance", "stdio", "sysproc",
        "system_root", "tasks", "text_join", "try", "verdict",
    ]),
    ("config and records", [
        "buildinfo", "config", "i18n", "last_sync", "mcp_registry", "user_alert", "web_assets",
        "window_state",
    ]),
    ("clients", ["auth", "gateway"]),
    # install sits here, not with the commands: its managed-policy payloads and
    # profile inputs are used by the sync run, the agents' writers and the desktop.
    ("engines", [
        "context", "diagnostics_state", "drive", "feedback", "feedback_capture", "host_sync",
        "install", "integration", "proxy", "proxy_probe", "sync", "update", "validate",
    ]),
    ("commands and desktop", ["cli", "entry", "gui", "wire"]),
]

# Known exceptions, each an include edge between two modules that still needs
# a larger rework. They are left out of both checks; a new edge is not.
EXCEPTIONS = {
}

# Helpers with one home each: a pattern that marks a definition, and the one
# file allowed to hold it.
HELPERS = [
    ("ASCII white space", r'"[^"\n]*\\f[^"\n]*\\v[^"\n]*"|"[^"\n]*\\v[^"\n]*\\f[^"\n]*"|== \'\\v\'',
     "crates/shared/identifiers/src/ascii.hpp"),
    ("JSON white space", r'" \\t\\n\\r"|" \\t\\r\\n"|c == \' \' \|\| c == \'\\t\' \|\| c == \'\\n\' \|\| c == \'\\r\';|'
     r"c != ' ' && c != '\\t' && c != '\\n' && c != '\\r'", "crates/shared/json/src/white_space.hpp"),
    ("Unicode White_Space", r"0x205F", "crates/shared/identifiers/src/unicode.cpp"),
    ("HTML escape", r'"&amp;"', "bin/bridge/src/html.cpp"),
    ("exception text", r"catch \(const std::exception& \w+\) \{\s*return \w+\.what\(\);",
     "bin/bridge/src/obs/crash.cpp"),
    # A lead byte told apart by its bits or by its range.
    ("UTF-8 decoder", r"(?i)>> ?5\) ?== ?0x6\b|& ?0xE0\) ?== ?0xC0\b|>= ?0xC2 && \w+ <= ?0xDF|>= ?0xC0 && \w+ < ?0xE0|>= ?0xC2 \? 2",
     "crates/shared/json/src/utf8.cpp"),
]

# Known copies of a helper, each a file that still holds one and is being
# reworked by others at the same time; a new copy is not allowed.
HELPER_EXCEPTIONS = {
}
HELPER_SOURCES = ["bin/bridge/src", "crates/shared"]

SOURCE = "bin/bridge/src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]veltranquist_bridge/([^>"]+)[>"]')
SUFFIXES = (".hpp", ".cpp", ".h", ".ipp", ".inc")


def module_of(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else os.path.splitext(parts[0])[0]


def include_edges(root):
    """{(from, to): ["file:line", ...]} for includes between different modules."""
    base = os.path.join(root, SOURCE)
    edges = collections.defaultdict(list)
    modules = set()
    for folder, _, files in os.walk(base):
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, base)
            source = module_of(rel)
            modules.add(source)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and module_of(m.group(1)) != source:
                        edges[(source, module_of(m.group(1)))].append(f"{SOURCE}/{rel}:{number}")
    return modules, edges


def helper_definitions(root):
    """{helper: [file, ...]} of the files that hold a definition of each helper."""
    found = {name: [] for name, _, _ in HELPERS}
    patterns = [(name, re.compile(pattern)) for name, pattern, _ in HELPERS]
    for top in HELPER_SOURCES:
        for folder, _, files in os.walk(os.path.join(root, top)):
            if "/tests" in folder or "/fuzz" in folder:
                continue
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for helper, pattern in patterns:
                    if pattern.search(text):
                        found[helper].append(os.path.relpath(path, root))
    return found


def cycles(edges):
    """The strongly connected components with more than one module (Tarjan)."""
    graph = collections.defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    layer_of = {}
    for number, (_, members) in enumerate(LAYERS):
        for m in members:
            layer_of[m] = number
    modules, edges = include_edges(root)
    failures = []
    for m in sorted(modules - set(layer_of)):
        failures.append(f"{m}: in no layer (add it to LAYERS in scripts/check_layers.py)")
    for a, b in sorted(EXCEPTIONS):
        if (a, b) not in edges:
            failures.append(f"{a} -> {b}: listed as an exception but no longer included; remove it")
    checked = {e: where for e, where in edges.items() if e not in EXCEPTIONS}
    for (a, b), where in sorted(checked.items()):
        if a in layer_of and b in layer_of and layer_of[b] > layer_of[a]:
            failures.append(f"{a} ({LAYERS[layer_of[a]][0]}) includes {b} ({LAYERS[layer_of[b]][0]}), "
                            f"a higher layer:\n  " + "\n  ".join(where))
    for component in cycles(checked):
        inside = set(component)
        lines = [f"{a} -> {b}: " + ", ".join(where[:3]) + (" ..." if len(where) > 3 else "")
                 for (a, b), where in sorted(checked.items()) if a in inside and b in inside]
        failures.append("include cycle between " + ", ".join(component) + ":\n  " + "\n  ".join(lines))
    homes = {name: home for name, _, home in HELPERS}
    for helper, files in helper_definitions(root).items():
        for name, file in sorted(HELPER_EXCEPTIONS):
            if name != helper:
                continue
            if file in files:
                files.remove(file)
            else:
                failures.append(f"{helper}: {file} is listed as an exception but holds no copy; remove it")
        if files != [homes[helper]]:
            failures.append(f"{helper}: one definition, in {homes[helper]}; found in " + (", ".join(files) or "no file"))
    for f in failures:
        print(f)
    print(f"check_layers: {len(modules)} modules, {len(edges)} include edges, "
          f"{len(EXCEPTIONS)} known exceptions, {len(failures)} failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
