#!/usr/bin/env python3
"""Strings across the bridge against Python's UTF-8 codec as the independent peer."""
import os
import re
import subprocess
import sys

game_host, bin_dir, case_dir = sys.argv[1:4]
classes = os.path.join(os.path.dirname(bin_dir), "java-test-classes")
cmd = [game_host, "--assets", case_dir, "--writable", os.path.join(os.getcwd(), "writable"),
       "--fps", "0", "--frames", "60", "--strict", "--classpath", classes]
# The engine's lines (Java exceptions, failed lookups) show with the default filter.
env = {k: v for k, v in os.environ.items() if k != "GR_LOG_LEVEL"}
r = subprocess.run(cmd, env=env, capture_output=True, timeout=150)
out = r.stdout.decode("utf-8", "replace")
err = r.stderr.decode("utf-8", "replace")
sys.stdout.write(out)
sys.stderr.write(err)
fails = []
if r.returncode != 0 or "java_strings: done" not in out:
    fails.append("game-host exited with %d before the end" % r.returncode)

cases = dict(re.findall(r"^case (\d+) ([0-9a-f]*)$", out, re.M))
backs = dict(re.findall(r"^back (\d+) ([0-9a-f]*)$", out, re.M))
seen = dict(re.findall(r"^I/System\.out: codepoints (\d+) \[([0-9a-f ]*)\]$", err, re.M))
if not cases:
    fails.append("no cases ran")
for cid, h in sorted(cases.items(), key=lambda kv: int(kv[0])):
    text = bytes.fromhex(h).decode("utf-8", "replace")
    want_cps = " ".join("%x" % ord(c) for c in text)
    if seen.get(cid) != want_cps:
        fails.append("case %s: Java saw [%s], want [%s]" % (cid, seen.get(cid), want_cps))
    want_back = text.encode("utf-8").hex()
    if backs.get(cid) != want_back:
        fails.append("case %s: came back %s, want %s" % (cid, backs.get(cid), want_back))
for f in fails:
    print("java_strings: " + f, file=sys.stderr)
sys.exit(1 if fails else 0)
