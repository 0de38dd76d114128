#!/usr/bin/env python3
"""Record and error headers must not reach Asio or Beast.

They are included almost everywhere (every file that maps an error or reads a
record); Asio's headers alone cost each such file about 100k preprocessed lines.
Usage: check_headers.py BUILD_DIR   (reads BUILD_DIR/compile_commands.json)
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Library source folders, in the order their headers are found.
SOURCES = {"crates/shared/json/src": "veltranquist_json",
           "crates/shared/identifiers/src": "veltranquist_identifiers",
           "crates/shared/models/src": "veltranquist_models",
           "bin/bridge/src": "veltranquist_bridge"}
HEAVY = re.compile(r"/boost/(asio|beast)(/|\.hpp)|/veltranquist_bridge/runtime/task\.hpp$")
CHECKED = re.compile(r"(^|_)(error|errors|record|records)\.hpp$")


def checked_headers():
    for src, lib in SOURCES.items():
        base = os.path.join(ROOT, src)
        for folder, _, files in os.walk(base):
            for name in sorted(files):
                path = os.path.join(folder, name)
                # Every header of the shared record crates, and the error and
                # record headers of the program.
                if name.endswith(".hpp") and (src.startswith("crates/shared/models")
                                             or src.startswith("crates/shared/json")
                                             or CHECKED.search(name)):
                    yield f"{lib}/{os.path.relpath(path, base)}"


def compile_flags(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    for entry in commands:
        if "/bin/bridge/src/" in entry["file"]:
            args = entry.get("arguments") or shlex.split(entry["command"])
            keep, skip = [], False
            for a in args[1:]:
                if skip:
                    skip = False
                    continue
                if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
                    skip = True
                    continue
                if a.startswith(("-I", "-D", "-std=", "-isystem")) or a in ("-pthread",):
                    keep.append(a)
                elif keep and keep[-1] == "-isystem":
                    keep.append(a)
            return args[0] if "ccache" not in args[0] else args[1], keep, entry["directory"]
    sys.exit("check_headers: no bridge source in compile_commands.json")


def reaches_heavy(compiler, flags, directory, header):
    # Included by its include name, as every user does, so that #pragma once
    # sees one path for it.
    proc = subprocess.run([compiler, *flags, "-x", "c++", "-E", "-H", "-o", os.devnull, "-"],
                          input=f"#include <{header}>\n", cwd=directory, capture_output=True, text=True)
    if proc.returncode != 0:
        return header, None, [l for l in proc.stderr.splitlines() if "error" in l][:5]
    chain = []
    for line in proc.stderr.splitlines():
        m = re.match(r"^(\.+) (.*)$", line)
        if not m:
            continue
        depth, path = len(m.group(1)), m.group(2)
        del chain[depth - 1:]
        chain.append(path)
        if HEAVY.search(path):
            return header, chain, None
    return header, [], None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    compiler, flags, directory = compile_flags(sys.argv[1])
    if os.path.basename(compiler) == "ccache":
        sys.exit("check_headers: unexpected launcher")
    headers = list(checked_headers())
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for header, chain, error in pool.map(lambda h: reaches_heavy(compiler, flags, directory, h), headers):
            rel = header
            if error is not None:
                failures += 1
                print(f"{rel}: does not preprocess on its own:\n  " + "\n  ".join(error))
            elif chain:
                failures += 1
                print(f"{rel}: reaches {chain[-1]} through\n  " + "\n  ".join(chain[:-1]))
    print(f"check_headers: {len(headers)} headers checked, {failures} failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
