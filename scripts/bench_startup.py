#!/usr/bin/env python3
"""Start-up cost of the bridge: median wall time of `--version` (no context) and of
`comms-drain` (builds the attach-mode context, then exits 0), against /bin/true."""
import os, statistics, subprocess, sys, tempfile, time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/brands/quenvar/quenvar-bridge"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
home = tempfile.mkdtemp(prefix="vq-bench-")
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/cfg", XDG_STATE_HOME=f"{home}/state",
           XDG_DATA_HOME=f"{home}/data")

def median_ms(cmd):
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # warm up
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)

base = median_ms(["/bin/true"])
version = median_ms([binary, "--version"])
context = median_ms([binary, "comms-drain"])
print(f"/bin/true           {base:6.2f} ms")
print(f"--version           {version:6.2f} ms  (+{version - base:.2f} ms)")
print(f"attach context      {context:6.2f} ms  (+{context - base:.2f} ms)")
