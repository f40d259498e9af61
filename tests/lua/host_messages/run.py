#!/usr/bin/env python3
"""The mistakes a game programmer makes, one row each, and the message that names the fault:
absent optional lifecycle functions, a missing entry script or module, failed connects, a
misspelt CSV name, print beside the log in one pipe, tracebacks, one prefix for script errors."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from lua_harness import check, dead_port, finish  # noqa: E402

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]
SCP = os.path.join(BIN_DIR, "scp")


def game(files):
    d = tempfile.mkdtemp(prefix="mistake-", dir=os.getcwd())
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
    return d


def run(assets, *extra, merged=False):
    r = subprocess.run([GAME_HOST, "--no-jvm", "--fps", "0", "--frames", "5", "--assets", assets] + list(extra),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                       text=True, timeout=60)
    return r.returncode, r.stdout, r.stderr or ""


def lines_with(text, err):
    return [l for l in err.splitlines() if text in l]


# 1. The optional lifecycle functions: absent is no error and no line.
g = game({"script/main.lua": "host.schedule(function() end)\n"})
rc, out, err = run(g, "--lifecycle", "bg@2,fg@3")
check("absent lifecycle functions are no error", rc == 0 and "LUA ERROR" not in err and "exitApp" not in err
      and "applicationWill" not in err, err)

# 2. A missing entry script names the assets directory and the pack searched.
empty = game({"readme.txt": "no scripts here\n"})
rc, out, err = run(empty)
want = "E/engine: [LUA ERROR] script file script/main.lua not found: can not get file data of script/main.lua; " \
       "searched: %s/script/main.lua and the pack %s/data.scp (no such file)" % (empty, empty)
check("missing entry script, no pack", rc == 4 and want in err.splitlines(), err)
check("... and no module-search noise", "package.path" not in err and "no file" not in err, err)
src = game({"script/other.lua": "return 1\n"})
packed = game({})
subprocess.run([SCP, "pack", os.path.join(packed, "data.scp"), src], check=True, capture_output=True)
rc, out, err = run(packed)
check("missing entry script, pack present",
      rc == 4 and ("searched: %s/script/main.lua and the pack %s/data.scp\n" % (packed, packed)) in err + "\n", err)

# 3. A missing module: the game's own places first, the system's briefly, once.
g = game({"script/main.lua": "local ok, e = pcall(require, 'script.ui.menu')\nprint(e)\n"
                             "require('script.ui.menu')\n"})
rc, out, err = run(g)
check("missing module lists the game's places",
      ("can not get file data of script/ui/menu.lua; searched: %s/script/ui/menu.lua and the pack "
       "%s/data.scp (no such file)" % (g, g)) in out, out)
check("... the system paths in one short line", "nor on package.path or package.cpath (" in out
      and "no file" not in out and "package.preload" not in out, out)
check("... and inside pcall nothing is logged; outside once", err.count("can not get file data") == 1, err)

# 4. Failed connects log why beside "tcp connect false"; the events have names.
port = dead_port()
g = game({"script/main.lua": """
local net = getNetMgr()
local events = {}
net:setLuaHandle(function(p) events[#events + 1] = p:getInt() end)
for _, target in ipairs({{"127.0.0.1", %d}, {"no-such-host.invalid", 80}, {"127.0.0.1", 0},
                         {"127.0.0.1", 70000}}) do
  net:connect(target[1], target[2])
  net:update()
end
print("events " .. table.concat(events, ","))
print("names", NET_EVENT_READY, NET_EVENT_CONNECT_FAILED, NET_EVENT_CLOSED, NET_EVENT_SOCKET_ERROR)
""" % port})
rc, out, err = run(g)
for target, why in [("127.0.0.1:%d" % port, "connection refused (nothing listens on that port)"),
                    ("no-such-host.invalid:80", "cannot resolve host 'no-such-host.invalid'"),
                    ("127.0.0.1:0", "port 0 is outside 1-65535"),
                    ("127.0.0.1:70000", "port 70000 is outside 1-65535")]:
    check("connect %s says why" % target, ("D/engine: connect to %s failed: %s" % (target, why)) in err.splitlines(),
          err)
check("... beside the existing line", len(lines_with("D/engine: tcp connect false", err)) == 4, err)
check("... and each is one event 1", "events 1,1,1,1" in out, out)
check("network events have names", "names\t0\t1\t4\t8" in out, out)

# 5. A CSV table that cannot be found is logged with its name and the places searched.
g = game({"data/items.csv": "id,name\n1,sword\n",
          "script/main.lua": "print(getCsvFile('data/itmes.csv'), getCsvFile('data/items.txt'),"
                             " getCsvFile('data/items.csv') ~= nil)\n"})
rc, out, err = run(g)
check("misspelt CSV name", ("D/engine: csv file data/itmes.csv not found; searched: %s/data/itmes.csv and the "
                            "pack %s/data.scp (no such file)" % (g, g)) in err.splitlines(), err)
check("CSV name without .csv", "D/engine: csv file data/items.txt not loaded: the name has no .csv"
      in err.splitlines(), err)
check("... and the results stay nil, nil, found", "nil\tnil\ttrue" in out, out)

# 6. print and the log in one pipe stay in order.
g = game({"script/main.lua": "for i = 1, 3 do print('print ' .. i); getCsvFile('log' .. i .. '.csv') end\n"})
rc, out, err = run(g, merged=True)
order = []
for l in out.splitlines():
    if l.startswith("print "):
        order.append("print" + l.split()[1])
    elif "csv file log" in l:
        order.append("log" + l.split("csv file log")[1][0])
check("print and log lines in order", order == ["print1", "log1", "print2", "log2", "print3", "log3"], out)

# 7. Tracebacks name native functions; 8. every script error has one prefix.
g = game({"script/main.lua": """
local ok, e = xpcall(string.rep, debug.traceback)
print(e)
host.schedule(function() if host.frame() == 2 then local t = nil; t.x = 1 end end)
getNetMgr():setLuaHandle(function() error('in the network handler') end)
getNetMgr():connect('127.0.0.1', 0)
host.schedule(function() getNetMgr():update() end)
"""})
rc, out, err = run(g, "--frames", "3")
rc2, out2, err2 = run(game({"script/main.lua": "local function f() error('in main') end\nf()\n"}))
err += err2
check("a native function is named in a traceback", "[C]: in function 'string.rep'" in out, out)
check("no native function shows as an address", "at 0x" not in out + err, out + err)
errors = [l for l in err.splitlines() if "LUA ERROR" in l]
check("errors of main.lua, a scheduled function and a handler", len(errors) == 3, errors)
check("... all with one prefix", all(l.startswith("E/engine: [LUA ERROR] ") for l in errors), errors)

sys.exit(finish())
