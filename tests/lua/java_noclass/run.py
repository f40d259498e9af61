#!/usr/bin/env python3
"""A JVM without com.util.LuaInterface: every call is false, and the log says why."""
import os
import subprocess
import sys

game_host, bin_dir, case_dir = sys.argv[1:4]
work = os.getcwd()
# The working directory is the class path: no class of the bridge in it.
cmd = [game_host, "--assets", case_dir, "--writable", os.path.join(work, "writable"),
       "--fps", "0", "--frames", "60", "--strict", "--classpath", work]
# Seen with the default log filter, as a game programmer runs it.
env = {k: v for k, v in os.environ.items() if k not in ("GR_LOG_LEVEL", "CLASSPATH")}
r = subprocess.run(cmd, env=env, capture_output=True, text=True, encoding="utf-8", errors="replace", timeout=150)
sys.stdout.write(r.stdout)
sys.stderr.write(r.stderr)
fails = []
if r.returncode != 0 or "java_noclass: all checks passed" not in r.stdout:
    fails.append("game-host exited with %d before the end" % r.returncode)
log = r.stderr.splitlines()
for want, times in [
    ("D/engine: Java exception: java.lang.ClassNotFoundException: com.util.LuaInterface", 4),
    ("D/engine: Failed to find class com/util/LuaInterface", 4),
]:
    if log.count(want) != times:
        fails.append("%r logged %d times, want %d" % (want, log.count(want), times))
for f in fails:
    print("java_noclass: " + f, file=sys.stderr)
sys.exit(1 if fails else 0)
