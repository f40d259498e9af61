#!/usr/bin/env python3
"""Runs one Lua case in game-host (see tests/lua.cmake for the convention); the cases with
their own run.py import the named checks and dead_port() from here.

usage: lua_harness.py GAME_HOST SCP CASE_DIR WORK_DIR BIN_DIR SANITIZE
"""
import os
import shlex
import shutil
import socket
import subprocess
import sys

SKIP = {"pack", "run.py", "args"}
failures = []


def check(name, cond, detail=""):
    """One named check: a line ok or FAIL; a failure is kept for finish()."""
    print(("ok: " if cond else "FAIL: ") + name, "" if cond else detail, flush=True)
    if not cond:
        failures.append(name)


def finish():
    """The exit code of a run.py that used check(): 1 if any check failed."""
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def dead_port():
    """A port nothing listens on (bound once, then let go)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    game_host, scp, case_dir, work, bin_dir, sanitize = sys.argv[1:7]
    case_dir = os.path.abspath(case_dir)
    work = os.path.abspath(work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    assets = case_dir
    if os.path.exists(os.path.join(case_dir, "pack")):
        stage = os.path.join(work, "stage")
        assets = os.path.join(work, "assets")
        shutil.copytree(case_dir, stage,
                        ignore=lambda d, names: [n for n in names if d == case_dir and n in SKIP])
        os.makedirs(assets)
        r = subprocess.run([scp, "pack", os.path.join(assets, "data.scp"), stage])
        if r.returncode != 0:
            print("lua harness: scp pack failed", file=sys.stderr)
            return 1

    extra = []
    args_file = os.path.join(case_dir, "args")
    if os.path.exists(args_file):
        with open(args_file) as f:
            text = f.read()
        for k, v in (("{CASE_DIR}", case_dir), ("{BIN_DIR}", bin_dir), ("{WORK_DIR}", work)):
            text = text.replace(k, v)
        extra = shlex.split(text, comments=True)

    cmd = [game_host, "--assets", assets, "--writable", os.path.join(work, "writable"),
           "--fps", "0", "--frames", "600", "--strict"] + extra
    env = dict(os.environ)
    if sanitize == "1" and "--no-jvm" not in extra:
        # The JVM handles SIGSEGV itself and keeps allocations the leak checker cannot see.
        opts = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "handle_segv=0:detect_leaks=0"
    print("lua harness:", " ".join(shlex.quote(c) for c in cmd), flush=True)
    try:
        r = subprocess.run(cmd, env=env, cwd=work, timeout=150)
    except subprocess.TimeoutExpired:
        print("lua harness: game-host did not finish in 150 s", file=sys.stderr)
        return 1
    if r.returncode != 0:
        print("lua harness: game-host exited with %d" % r.returncode, file=sys.stderr)
    return 0 if r.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
