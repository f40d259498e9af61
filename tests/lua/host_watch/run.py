#!/usr/bin/env python3
"""game-host --watch: edits of a running game restart it in the same process; a broken edit is
reported and the next save recovers; bursts are one restart; a new pack is picked up; waiting
costs no CPU; Ctrl-C tears the game down."""
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from lua_harness import check, finish  # noqa: E402

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]


def write(path, text):
    # Like an editor: a new file renamed over the old one (the watcher must see renames too).
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


game = os.path.abspath("game")
shutil.rmtree(game, ignore_errors=True)
os.makedirs(os.path.join(game, "script"))
main_lua = os.path.join(game, "script", "main.lua")
mod_lua = os.path.join(game, "script", "mod.lua")
with open(mod_lua, "w") as f:
    f.write("return {version = 1}\n")
MAIN = ("local mod = require('script.mod')\n"
        "print('running version ' .. mod.version .. ' boot ' .. tostring(boots))\n"
        "boots = 'fresh'\n"
        "function exitApp() print('exitApp of version ' .. mod.version) end\n"
        "host.schedule(function() if mod.stop and host.frame() == 3 then host.exit(mod.stop) end end)\n")
with open(main_lua, "w") as f:
    f.write(MAIN)

proc = subprocess.Popen([GAME_HOST, "--no-jvm", "--watch", "--fps", "30", "--assets", game],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
lines = queue.Queue()
seen = []


def reader():
    for line in proc.stdout:
        lines.put(line.rstrip("\n"))
    lines.put(None)


threading.Thread(target=reader, daemon=True).start()


def wait_for(text, timeout=20):
    """Lines up to and including the first one that contains text (None on time-out)."""
    got = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            line = lines.get(timeout=max(0.05, end - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        got.append(line)
        seen.append(line)
        if text in line:
            return got
    print("  (waited for %r; got %r)" % (text, got))
    return None


try:
    check("first boot", wait_for("running version 1 boot nil") is not None)

    write(mod_lua, "return {version = 2}\n")
    got = wait_for("running version 2")
    check("edit of a module restarts the game", got is not None)
    got = got or []
    check("one line says what changed", sum("script/mod.lua changed; restarting" in l for l in got) == 1, got)
    check("the old game was torn down first (exitApp)", any("exitApp of version 1" in l for l in got), got)
    check("the new boot starts from a fresh state", any("running version 2 boot nil" in l for l in got), got)

    write(main_lua, "this is not lua (\n")
    got = wait_for("waiting for a change")
    check("a broken edit is reported and the host waits", got is not None and
          any("[LUA ERROR]" in l and "script/main.lua" in l for l in got), got)
    check("the host is still running", proc.poll() is None)

    write(main_lua, MAIN.replace("running version", "now version"))
    check("the next save recovers", wait_for("now version 2") is not None)

    # A burst of saves is one restart.
    for i in range(5):
        write(os.path.join(game, "script", "extra%d.lua" % i), "return %d\n" % i)
    got = wait_for("now version 2")
    restarts = [l for l in (got or []) if "restarting" in l]
    check("a burst of writes is one restart", len(restarts) == 1, got)
    check("the restart line lists the files", restarts and "script/extra0.lua" in restarts[0], restarts)
    # Nothing else follows for a while.
    time.sleep(0.6)
    extra = []
    while not lines.empty():
        extra.append(lines.get())
    check("no second restart after the burst", not any("restarting" in (l or "") for l in extra), extra)

    # Hidden and editor scratch files change nothing.
    with open(os.path.join(game, "script", ".main.lua.swp"), "w") as f:
        f.write("x")
    with open(os.path.join(game, "script", "main.lua~"), "w") as f:
        f.write("x")
    time.sleep(0.6)
    extra = []
    while not lines.empty():
        extra.append(lines.get())
    check("scratch files are ignored", not any("restarting" in (l or "") for l in extra), extra)

    # Waiting for the next frame or the next save is a sleep, not a busy loop.
    def cpu():
        with open("/proc/%d/stat" % proc.pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
    c0, t0 = cpu(), time.monotonic()
    time.sleep(1.5)
    used = (cpu() - c0) / (time.monotonic() - t0)
    check("a running watched game at 30 fps idles", used < 0.5, "cpu share %.2f" % used)

    # A game that ends waits for the next change.
    write(mod_lua, "return {version = 3, stop = 7}\n")
    got = wait_for("waiting for a change")
    check("a game that ends is reported and the host waits",
          got is not None and any("the game ended (exit code 7)" in l for l in got), got)
    c0, t0 = cpu(), time.monotonic()
    time.sleep(1.0)
    used = (cpu() - c0) / (time.monotonic() - t0)
    check("waiting for a change costs no CPU", used < 0.2, "cpu share %.2f" % used)

    # A game from a pack: a new data.scp restarts it with the packed scripts.
    src = os.path.abspath("packsrc")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(os.path.join(src, "script"))
    with open(os.path.join(src, "script", "mod.lua"), "w") as f:
        f.write("return {version = 'from the pack'}\n")
    os.remove(mod_lua)
    got = wait_for("restarting")  # the removal
    scp = os.path.join(BIN_DIR, "scp")
    subprocess.run([scp, "pack", os.path.join(game, "data.scp"), src], check=True, capture_output=True)
    got = wait_for("now version from the pack")
    check("a new pack restarts the game from it", got is not None, got)

    proc.send_signal(signal.SIGINT)
    rest = wait_for("exitApp of version from the pack", timeout=10)
    check("Ctrl-C tears the game down", rest is not None, rest)
    rc = proc.wait(timeout=10)
    check("Ctrl-C ends with 0", rc == 0, rc)
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()

sys.exit(finish())
