#!/usr/bin/env python3
"""Start-up cost of one-shot commands, side by side with /bin/true in one run.

Commands: `--version` (no context), `run` answered from the bearer cache (the
credential path agents take), and `comms-drain` (builds the attach-mode context,
then exits 0). The bearer cache is filled once through the local test gateway,
which is then stopped, so the measured `run` makes no network call.

Prints the median wall time of every command over many runs, taken round-robin
so that load on the machine falls on all of them alike, and the difference to
/bin/true. With --counts it also prints the page faults (perf stat) and the
instructions (valgrind callgrind) of one run of each, where those tools exist.

usage: bench_startup.py [--counts] [binary] [runs]
"""
import json, os, shutil, statistics, subprocess, sys, tempfile, time

args = [a for a in sys.argv[1:] if a != "--counts"]
counts = "--counts" in sys.argv[1:]
binary = args[0] if args else "build/brands/quenvar/quenvar-bridge"
runs = int(args[1]) if len(args) > 1 else 300
# The build folder that holds the binary (build/brands/quenvar/...) also holds the test gateway.
build_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(binary))))
gateway = os.path.join(build_dir, "tools", "quenvar-test-gateway")

home = tempfile.mkdtemp(prefix="vq-bench-")
env = dict(os.environ, HOME=f"{home}/home", XDG_CONFIG_HOME=f"{home}/cfg", XDG_STATE_HOME=f"{home}/state",
           XDG_DATA_HOME=f"{home}/data")
env.pop("__CFBundleIdentifier", None)
os.makedirs(env["HOME"])


def fill_bearer_cache():
    """One token exchange through the test gateway; afterwards `run` answers from the cache."""
    token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJiZW5jaCJ9."
    routes = [{"method": "POST", "path": "/v1/auth/bridge/pat", "status": 200,
               "headers": {"content-type": "application/json"},
               "body": json.dumps({"token": token, "ttl": 3600, "headers": {}})}]
    with open(f"{home}/routes.json", "w") as f:
        json.dump(routes, f)
    gw = subprocess.Popen([gateway, "--routes", f"{home}/routes.json"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    try:
        origin = None
        for line in gw.stdout:
            if line.startswith("listening "):
                origin = line.split()[1]
                break
        if not origin:
            sys.exit("bench_startup: the test gateway did not start")
        cfg_dir = f"{env['XDG_CONFIG_HOME']}/quenvar"
        os.makedirs(cfg_dir)
        with open(f"{cfg_dir}/quenvar-bridge.toml", "w") as f:
            f.write(f'gateway_url = "{origin}"\n[pat]\nfile = "~/token.pat"\n')
        with open(f"{env['HOME']}/token.pat", "w") as f:
            f.write("vqb_pat_bench\n")
        out = subprocess.run([binary, "run"], env=env, capture_output=True, text=True, timeout=30)
        if out.returncode != 0 or token not in out.stdout:
            sys.exit(f"bench_startup: the first run did not get a bearer: {out.stderr}")
    finally:
        gw.kill()
        gw.wait()


def once(cmd):
    t = time.perf_counter()
    code = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    elapsed = (time.perf_counter() - t) * 1000
    if code != 0:
        sys.exit(f"bench_startup: {' '.join(cmd)} exited {code}")
    return elapsed


def page_faults(cmd):
    out = subprocess.run(["perf", "stat", "-x,", "-e", "page-faults", *cmd], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    for line in out.splitlines():
        if "page-faults" in line:
            return line.split(",")[0]
    return "?"


def instructions(cmd):
    out_file = f"{home}/callgrind.out"
    err = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *cmd], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    for line in err.splitlines():
        if "refs:" in line:
            return line.split("refs:")[1].strip()
    return "?"


try:
    fill_bearer_cache()
    commands = {
        "/bin/true": ["/bin/true"],
        "--version": [binary, "--version"],
        "run (bearer cache)": [binary, "run"],
        "attach context": [binary, "comms-drain"],
    }
    times = {name: [] for name in commands}
    for cmd in commands.values():
        once(cmd)  # warm up
    for _ in range(runs):
        for name, cmd in commands.items():
            times[name].append(once(cmd))
    base = statistics.median(times["/bin/true"])
    print(f"median of {runs} runs each, taken round-robin")
    for name, samples in times.items():
        m = statistics.median(samples)
        delta = "" if name == "/bin/true" else f"  (+{m - base:.2f} ms)"
        print(f"{name:20} {m:6.2f} ms{delta}")
    if counts:
        have_perf, have_valgrind = shutil.which("perf"), shutil.which("valgrind")
        print("\none run each:          page faults   instructions")
        for name, cmd in commands.items():
            pf = page_faults(cmd) if have_perf else "-"
            ir = instructions(cmd) if have_valgrind else "-"
            print(f"{name:20} {pf:>13}   {ir:>12}")
finally:
    shutil.rmtree(home, ignore_errors=True)
