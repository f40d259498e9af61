#!/usr/bin/env python3
"""The bridge case on a real JVM, plus what it must leave on the log."""
import os
import subprocess
import sys

game_host, bin_dir, case_dir = sys.argv[1:4]
classes = os.path.join(os.path.dirname(bin_dir), "java-test-classes")
cmd = [game_host, "--assets", case_dir, "--writable", os.path.join(os.getcwd(), "writable"),
       "--fps", "0", "--frames", "60", "--strict", "--classpath", classes]
# The engine's lines (Java exceptions, failed lookups) show with the default filter.
env = {k: v for k, v in os.environ.items() if k != "GR_LOG_LEVEL"}
r = subprocess.run(cmd, env=env, capture_output=True, text=True, encoding="utf-8", errors="replace", timeout=150)
sys.stdout.write(r.stdout)
sys.stderr.write(r.stderr)
fails = []
if r.returncode != 0:
    fails.append("game-host exited with %d" % r.returncode)
if "java_bridge: all checks passed" not in r.stdout:
    fails.append("the script did not finish")
log = r.stderr.splitlines()
sig = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"
for want in [
    "D/engine: Java exception: java.lang.IllegalStateException: thrown by the bridge test: boom",
    "D/engine: Failed to find static method id of com/util/LuaInterface.noSuchMethod" + sig,
    "D/engine: Failed to find static method id of com/util/LuaInterface.wrongSignature" + sig,
    "D/engine: Failed to find static method id of com/util/LuaInterface.12345" + sig,
    "D/engine: onLuaCallFunc called off the scripts' thread; dropped",
    'W/System.err: Exception in thread "bridge-worker" java.lang.RuntimeException: uncaught in a Java thread',
    "I/System.out: printed by Java: caf\u00e9",
]:
    if want not in log:
        fails.append("missing log line: " + want)
# A nil method name is never looked up.
if any(("LuaInterface." + sig) in line for line in log):
    fails.append("a nil method name reached the Java helper")
for f in fails:
    print("java_bridge: " + f, file=sys.stderr)
sys.exit(1 if fails else 0)
