#!/usr/bin/env python3
"""MD5:get against Python's hashlib: random texts of many lengths (with and without zero
bytes) written into a script as escaped literals, digested in game-host, compared there."""
import hashlib
import os
import random
import subprocess
import sys

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]
rng = random.Random(1321)
lengths = list(range(0, 130)) + [255, 256, 447, 448, 1000, 4096, 65536, 100003]
cases = []
for n in lengths:
    # Zero bytes are excluded, except in a few texts where the digest stops at the first one.
    text = bytes(rng.randrange(1, 256) for _ in range(n))
    cases.append(text)
for n in (1, 10, 64, 200):
    cases.append(bytes(rng.randrange(1, 256) for _ in range(n)) + b"\0" + os.urandom(20))


def lua_literal(b):
    return '"' + "".join("\\%d" % c for c in b) + '"'


lines = ["local cases = {"]
for text in cases:
    digest = hashlib.md5(text.split(b"\0", 1)[0]).hexdigest()
    lines.append("  { %s, %s }," % (lua_literal(text), '"%s"' % digest))
lines.append("}")
lines.append("""
local bad = 0
for i, c in ipairs(cases) do
  local got = MD5:get(c[1])
  if got ~= c[2] then
    print(string.format("case %d (%d bytes): got %s, hashlib %s", i, #c[1], got, c[2]))
    bad = bad + 1
  end
end
print(string.format("md5 peer: %d texts, %d mismatches", #cases, bad))
host.exit(bad == 0 and 0 or 1)
""")
assets = os.path.join(os.getcwd(), "assets")
os.makedirs(os.path.join(assets, "script"), exist_ok=True)
with open(os.path.join(assets, "script", "main.lua"), "w") as f:
    f.write("\n".join(lines))
r = subprocess.run([GAME_HOST, "--assets", assets, "--fps", "0", "--frames", "100", "--strict", "--no-jvm"],
                   timeout=120)
sys.exit(0 if r.returncode == 0 else 1)
