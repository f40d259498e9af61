#!/usr/bin/env python3
"""game-host --console: Lua lines fed through a pipe run between frames in the game's own
script state (expressions print their values, chunks may span lines, errors do not stop the
game); the arguments after -- reach the scripts as host.args()."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from lua_harness import check, finish  # noqa: E402

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]

game = os.path.abspath("game")
os.makedirs(os.path.join(game, "script"), exist_ok=True)
with open(os.path.join(game, "script", "main.lua"), "w") as f:
    f.write("score = 40\n"
            "local inv = {}\n"
            "function addItem(name) inv[#inv + 1] = name; return #inv end\n"
            "function exitApp() print('exitApp after frame ' .. host.frame()) end\n")

console_input = "\n".join([
    "score + 2",                      # an expression prints its value
    "score = score + 10",             # a statement prints nothing
    "=score",                         # Lua 5.1's = form
    "addItem('sword'), addItem('shield')",
    "f0 = host.frame()",
    "host.frame() - f0",              # one chunk per frame
    "for i = 1, 2 do",                # a chunk over several lines
    "  print('loop ' .. i)",
    "end",
    "error('typo here')",             # reported, the game goes on
    "print(getCsvFile ~= nil, NET_EVENT_READY)",  # the game's modules are there
    "nil",
]) + "\n"
r = subprocess.run([GAME_HOST, "--no-jvm", "--console", "--fps", "0", "--assets", game], input=console_input,
                   capture_output=True, text=True, timeout=60)
out = r.stdout.splitlines()
check("end of input ends the run with 0", r.returncode == 0, (r.returncode, r.stderr))
check("an expression prints its value", out[:1] == ["42"], out)
check("state persists between lines", "50" in out, out)
check("several values print tab-separated", "1\t2" in out, out)
check("one chunk per frame", out.count("1") >= 1 and out[out.index("1\t2") + 1] == "1", out)
check("a chunk may span lines", "loop 1" in out and "loop 2" in out, out)
check("an error is reported like a script error",
      "E/engine: [LUA ERROR] console:1: typo here" in r.stderr, r.stderr)
check("the game's modules are there", "true\t0" in out, out)
check("nil prints", "nil" in out, out)
check("teardown runs at the end of input", out and out[-1].startswith("exitApp after frame "), out)

# An unfinished chunk at the end of input is reported, not run.
r = subprocess.run([GAME_HOST, "--no-jvm", "--console", "--fps", "0", "--assets", game], input="for i = 1, 2 do\n",
                   capture_output=True, text=True, timeout=60)
check("an unfinished chunk at the end is a syntax error", r.returncode == 0 and "'end' expected" in r.stderr,
      r.stderr)

# A console typo is no game error, even under --strict.
r = subprocess.run([GAME_HOST, "--no-jvm", "--console", "--strict", "--fps", "0", "--assets", game],
                   input="nosuch()\nprint('still here')\n", capture_output=True, text=True, timeout=60)
check("console errors do not stop a strict game", "still here" in r.stdout, r.stdout + r.stderr)

# host.args(): the arguments after --, as a fresh list of strings.
with open(os.path.join(game, "script", "main.lua"), "w") as f:
    f.write("local a = host.args()\n"
            "print('n=' .. #a)\n"
            "for i, v in ipairs(a) do print(i, type(v), v) end\n"
            "a[1] = 'changed'\n"
            "print('again', host.args()[1])\n"
            "host.exit(0)\n")
r = subprocess.run([GAME_HOST, "--no-jvm", "--assets", game, "--", "level2", "--fps", "two words", ""],
                   capture_output=True, text=True, timeout=60)
out = r.stdout.splitlines()
check("args after -- reach host.args()", out[:5] == ["n=4", "1\tstring\tlevel2", "2\tstring\t--fps",
                                                      "3\tstring\ttwo words", "4\tstring\t"], out)
check("host.args() is a fresh list each call", "again\tlevel2" in out, out)
r = subprocess.run([GAME_HOST, "--no-jvm", "--assets", game], capture_output=True, text=True, timeout=60)
check("no -- gives an empty list", r.stdout.splitlines()[:1] == ["n=0"], r.stdout)

# On a terminal: a line editor with history (the up arrow brings the last line back), a
# continuation prompt, and Ctrl-D to end.
import pty
import select
import time

with open(os.path.join(game, "script", "main.lua"), "w") as f:
    f.write("coins = 10\nhost.schedule(function() end)\n"
            "function exitApp() print('bye with ' .. coins) end\n")
pid, fd = pty.fork()
if pid == 0:
    os.execv(GAME_HOST, [GAME_HOST, "--no-jvm", "--console", "--assets", game])


def until(text, timeout=15):
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end and text.encode() not in got:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                got += os.read(fd, 4096)
            except OSError:
                break
    return got.decode(errors="replace")


check("terminal: a prompt", "> " in until("> "))
os.write(fd, b"coins = coins * 2; return coins\r")
check("terminal: a line runs", "20" in until("20"))
os.write(fd, b"\x1b[A\r")  # up arrow: the same line again
check("terminal: history", "40" in until("40"))
os.write(fd, b"for i = 1, 2 do\r")
check("terminal: continuation prompt", ">> " in until(">> "))
os.write(fd, b"print('line ' .. i) end\r")
check("terminal: the chunk runs", "line 2" in until("line 2"))
os.write(fd, b"\x04")
check("terminal: Ctrl-D tears down", "bye with 40" in until("bye with 40"))
deadline = time.monotonic() + 15
status = None
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
check("terminal: exit code 0", status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
      status)

sys.exit(finish())
