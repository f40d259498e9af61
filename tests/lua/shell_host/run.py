#!/usr/bin/env python3
"""game-host as a program: options, exit codes, error reports, frame pacing, teardown."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]
failures = []


def game(main_lua, extra_files=None):
    d = tempfile.mkdtemp(prefix="gh-case-", dir=os.getcwd())
    os.makedirs(os.path.join(d, "script"))
    with open(os.path.join(d, "script", "main.lua"), "w") as f:
        f.write(main_lua)
    for name, text in (extra_files or {}).items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
    return d


def run(args, timeout=60):
    r = subprocess.run([GAME_HOST, "--no-jvm"] + args, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def check(name, cond, detail=""):
    if not cond:
        failures.append(name)
        print("FAIL:", name, detail)
    else:
        print("ok:", name)


# Bad command lines: exit code 2 with a message naming the problem.
ok_game = game("host.exit(0)")
for args, text in [
    ([], "--assets DIR is required"),
    (["--assets", ok_game, "--bogus"], "unknown option '--bogus'"),
    (["--assets", ok_game, "--size", "10by20"], "--size wants WxH"),
    (["--assets", ok_game, "--frames", "-1"], "--frames wants a count"),
    (["--assets", ok_game, "--lifecycle", "sleep@3"], "unknown lifecycle event 'sleep'"),
    (["--assets", ok_game, "--lifecycle", "background"], "bad lifecycle item"),
    (["--assets"], "--assets needs a value"),
]:
    rc, out, err = run(args)
    check("usage %s" % args, rc == 2 and text in err, "rc=%d err=%r" % (rc, err))

# Boot failures: exit code 4 and a clear message.
rc, out, err = run(["--assets", os.path.join(os.getcwd(), "no-such-dir")])
check("missing assets dir", rc == 4 and "assets directory" in err and "does not exist" in err, err)
empty = tempfile.mkdtemp(dir=os.getcwd())
rc, out, err = run(["--assets", empty, "--frames", "3"])
check("no entry script", rc == 4 and "can not get file data of script/main.lua" in err
      and "boot failed: script/main.lua" in err, err)
rc, out, err = run(["--assets", ok_game, "--lib", "/nonexistent/libgame.so"])
check("missing library", rc == 4 and "cannot load /nonexistent/libgame.so" in err, err)

# host.exit's code is the exit code; the frame limit without it is 0 unless required.
rc, out, err = run(["--assets", game("host.schedule(function() if host.frame() == 2 then host.exit(5) end end)"),
                    "--fps", "0"])
check("host.exit code", rc == 5, "rc=%d %s" % (rc, err))
counting = game("function exitApp() print('exitApp after ' .. host.frame()) end\n"
                "host.schedule(function() end)")
rc, out, err = run(["--assets", counting, "--fps", "0", "--frames", "7"])
check("frame limit gives 0 and teardown calls exitApp", rc == 0 and "exitApp after 7" in out, out + err)
rc, out, err = run(["--assets", counting, "--fps", "0", "--frames", "7", "--require-exit"])
check("--require-exit", rc == 3 and "frame limit 7 reached before host.exit" in err, err)
rc, out, err = run(["--assets", counting, "--frames", "0"])
check("--frames 0 runs no frame", rc == 0 and "exitApp after 0" in out, out + err)
rc, out, err = run(["--assets", game("host.exit(9)\nprint('main goes on')")])
check("host.exit from main.lua", rc == 9 and "main goes on" in out, out + err)

# Script errors: reported with a traceback, fatal only with --fail-on-script-error.
failing = game("local n = 0\nhost.schedule(function()\n  n = n + 1\n  if n == 3 then error('third frame') end\n"
               "  if n == 6 then host.exit(0) end\nend)")
rc, out, err = run(["--assets", failing, "--fps", "0"])
check("script error is not fatal", rc == 0 and "[LUA ERROR]" in err and "third frame" in err
      and "stack traceback:" in err, err)
rc, out, err = run(["--assets", failing, "--fps", "0", "--fail-on-script-error"])
check("--fail-on-script-error", rc == 1 and "script error in frame 3" in err, err)
rc, out, err = run(["--assets", failing, "--fps", "0", "--strict", "--no-strict"])
check("--no-strict undoes --strict", rc == 0, err)
bad_exit = game("function exitApp() error('teardown broke') end\nhost.exit(0)")
rc, out, err = run(["--assets", bad_exit, "--strict"])
check("error in exitApp fails a strict run", rc == 1 and "teardown broke" in err, err)
rc, out, err = run(["--assets", bad_exit])
check("error in exitApp is reported", rc == 0 and "teardown broke" in err, err)

# Frame pacing: 10 frames at 50 fps take about 0.2 s (generous bounds), unpaced ones do not wait.
paced = game("host.schedule(function(dt) if host.frame() == 10 then host.exit(0) end end)")
t0 = time.monotonic()
rc, out, err = run(["--assets", paced, "--fps", "50"])
elapsed = time.monotonic() - t0
check("--fps 50 paces frames", rc == 0 and elapsed >= 0.15, "rc=%d elapsed=%.3f" % (rc, elapsed))

# dt under pacing follows the clock.
dts = game("local sum = 0\nhost.schedule(function(dt) sum = sum + dt\n"
           "  if host.frame() == 10 then print(string.format('sum %.3f', sum)); host.exit(0) end end)")
rc, out, err = run(["--assets", dts, "--fps", "50"])
total = float(out.split("sum ")[1].split()[0]) if "sum " in out else -1
check("dt measured", rc == 0 and 0.1 < total < 2.0, out + err)

# --lifecycle with a context loss keeps the state; keys are harmless.
life = game("runs = (runs or 0) + 1\nlocal bg = 0\n"
            "function applicationWillEnterBackground() bg = bg + 1 end\n"
            "function applicationWillEnterForeground() print('fg at ' .. host.frame() .. ' bg ' .. bg) end\n"
            "host.schedule(function() if host.frame() == 6 then print('runs ' .. runs); host.exit(0) end end)")
rc, out, err = run(["--assets", life, "--fps", "0", "--lifecycle", "bg@2,context-loss@3,fg@4,back@5"])
check("lifecycle", rc == 0 and "fg at 4 bg 1" in out and "runs 1" in out, out + err)

# --writable is created and handed over; --ca-file is accepted.
w = os.path.join(os.getcwd(), "w-dir")
shutil.rmtree(w, ignore_errors=True)
rc, out, err = run(["--assets", game("print('writable ' .. host.writable()); host.exit(0)"), "--writable", w,
                    "--ca-file", "/dev/null"])
check("--writable", rc == 0 and ("writable " + w + "/") in out and os.path.isdir(w), out + err)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
