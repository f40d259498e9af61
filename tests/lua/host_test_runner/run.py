#!/usr/bin/env python3
"""game-host --test: a fixture with passing, failing, erroring and timing-out tests (and one
that runs network frames) gives one line each, a summary, JUnit XML and the exit code."""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from lua_harness import check, dead_port, finish  # noqa: E402

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]
WORK = os.getcwd()

# Relative paths, as a user types them, from the case directory.
os.chdir(CASE_DIR)
fixture = "fixture"
tests = os.path.join(fixture, "tests")
junit = os.path.join(WORK, "results.xml")
r = subprocess.run([GAME_HOST, "--no-jvm", "--assets", fixture, "--test", tests, "--junit", junit,
                    "--", str(dead_port())], capture_output=True, text=True, timeout=120)
out = r.stdout.splitlines()
print(r.stdout, r.stderr)
check("exit code 1 when a test failed", r.returncode == 1, r.returncode)

mixed = os.path.join(tests, "test_mixed.lua")
broken = os.path.join(tests, "test_broken.lua")
network = os.path.join(tests, "more", "test_network.lua")
expected = [
    "ok   %s test_refused_connect_event" % network,
    "FAIL %s (load): %s:2: " % (broken, broken),
    "ok   %s test_a_passes" % mixed,
    "ok   %s test_b_sees_a_fresh_boot" % mixed,
    "FAIL %s test_c_fails: %s:14: expected 5 items, got 1" % (mixed, mixed),
    "FAIL %s test_d_errors: %s:19: attempt to index local 'bag' (a nil value)" % (mixed, mixed),
    "FAIL %s test_e_times_out: timed out after 0.3 s waiting for host.done()" % mixed,
    "ok   %s test_f_runs_frames" % mixed,
    "ok   %s test_g_finishes_later" % mixed,
    "FAIL %s test_h_fails_in_a_frame: %s:42: broke in frame " % (mixed, mixed),
    "FAIL %s test_i_done_with_a_failure: %s:49: the server said no" % (mixed, mixed),
]
lines = [l for l in out if l.startswith("ok   ") or l.startswith("FAIL ")]
check("one line per test, in file and name order", len(lines) == len(expected), lines)
for want, got in zip(expected, lines):
    check("line %r" % want[:60], got.startswith(want), got)
summary = [l for l in out if re.match(r"^\d+ passed, \d+ failed \(\d+ tests, [0-9.]+ s\)$", l)]
check("summary line", summary and summary[-1].startswith("5 passed, 6 failed (11 tests, "), summary)
check("helper functions and files are not tests", "never run" not in r.stdout + r.stderr and
      "never loaded" not in r.stdout + r.stderr)

# The JUnit XML, parsed back.
root = ET.parse(junit).getroot()
check("testsuites counts", root.tag == "testsuites" and root.get("tests") == "11" and
      root.get("failures") == "4" and root.get("errors") == "2", root.attrib)
cases = {}
for suite in root.findall("testsuite"):
    for case in suite.findall("testcase"):
        cases[(suite.get("file"), case.get("name"))] = case
check("every test is a testcase", len(cases) == 11, sorted(cases))
for name, kind, text in [("test_a_passes", None, None), ("test_c_fails", "failure", "expected 5 items"),
                         ("test_d_errors", "error", "attempt to index"),
                         ("test_e_times_out", "failure", "timed out"),
                         ("test_h_fails_in_a_frame", "failure", "broke in frame"),
                         ("test_i_done_with_a_failure", "failure", "the server said no")]:
    case = cases.get((mixed, name))
    if case is None:
        check("testcase %s" % name, False)
        continue
    children = list(case)
    if kind is None:
        check("testcase %s passed" % name, children == [], children)
    else:
        el = case.find(kind)
        check("testcase %s is a %s" % (name, kind), el is not None and text in el.get("message"),
              [(c.tag, c.attrib) for c in children])
timeout = cases.get((mixed, "test_e_times_out"))
check("a time-out is marked so", timeout is not None and timeout.find("failure").get("type") == "timeout")
trace = cases.get((mixed, "test_c_fails"))
check("a failure carries its traceback", trace is not None and "stack traceback:" in
      (trace.find("failure").text or ""))
check("time attributes are numbers", all(float(c.get("time")) >= 0 for c in cases.values()))

# Only passing tests: exit code 0. A single file works like a directory.
passing = "passing"
r = subprocess.run([GAME_HOST, "--no-jvm", "--assets", fixture, "--test", os.path.join(passing, "test_ok.lua")],
                   capture_output=True, text=True, timeout=60)
check("all passing: exit code 0", r.returncode == 0 and "2 passed, 0 failed (2 tests" in r.stdout,
      r.stdout + r.stderr)

# Mistakes on the command line.
for args, text in [(["--test", "nothing-here"], "neither a file nor a directory"),
                   (["--junit", junit], "--junit FILE goes with --test"),
                   (["--test", passing, "--watch"], "--test runs on its own"),
                   (["--test", passing, "--test-timeout", "0"], "--test-timeout wants a number")]:
    r = subprocess.run([GAME_HOST, "--no-jvm", "--assets", fixture] + args, capture_output=True, text=True,
                       timeout=60)
    check("usage: %s" % text, r.returncode == 2 and text in r.stderr, (r.returncode, r.stderr))
empty = os.path.join(WORK, "no-tests")
os.makedirs(empty, exist_ok=True)
r = subprocess.run([GAME_HOST, "--no-jvm", "--assets", fixture, "--test", empty], capture_output=True, text=True,
                   timeout=60)
check("no tests found is a failure", r.returncode == 1 and "no tests found" in r.stderr, r.stderr)

sys.exit(finish())
