#!/usr/bin/env python3
"""scp round trips a directory; its packs match an independent reader of the format written
here in Python, a Python-written pack boots in game-host, and bad packs and names are refused."""
import os
import re
import shutil
import struct
import subprocess
import sys

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]
SCP = os.path.join(BIN_DIR, "scp")
ROOT = os.path.abspath(os.path.join(CASE_DIR, "..", "..", ".."))
consts = open(os.path.join(ROOT, "lib_service", "include", "protocol_constants.h")).read()
B = int(re.search(r"kPackBlockSize\s*=\s*(\d+)", consts).group(1))
R = int(re.search(r"kPackRotation\s*=\s*(\d+)", consts).group(1))
failures = []


def check(name, cond, detail=""):
    print(("ok: " if cond else "FAIL: ") + name, "" if cond else detail)
    if not cond:
        failures.append(name)


def rotr(v):
    return ((v >> R) | (v << (8 - R))) & 0xFF


def rotl(v):
    return ((v << R) | (v >> (8 - R))) & 0xFF


def scramble(data, rot):
    out = bytearray(len(data))
    whole = len(data) // B * B
    for k in range(0, whole, B):
        for i in range(B):
            if rot is rotr:
                out[k + B - 1 - i] = rot(data[k + i])
            else:
                out[k + i] = rot(data[k + B - 1 - i])
    for j in range(whole, len(data)):
        out[j] = rot(data[j])
    return bytes(out)


def py_read(path):
    """An independent reader: {name: bytes}."""
    data = open(path, "rb").read()
    toff, tsize = struct.unpack_from("<II", data, 0)
    out = {}
    for pos in range(toff, toff + tsize, 264):
        roff = struct.unpack_from("<I", data, pos)[0]
        name = scramble(data[pos + 4:pos + 264], rotl).split(b"\0")[0].decode()
        size = struct.unpack_from("<I", data, roff)[0]
        content = b""
        p = roff + 4
        while len(content) < size:
            content += scramble(data[p:p + 512], rotl)
            p += 512
        out.setdefault(name, content[:size])
    return out


def py_write(path, entries):
    """An independent writer: entries is a list of (name bytes, content bytes)."""
    body = bytearray()
    table = {}
    for name, content in entries:
        table.setdefault(name, 8 + len(body))
        body += struct.pack("<I", len(content))
        for i in range(0, len(content), 512):
            body += scramble(content[i:i + 512].ljust(512, b"\0"), rotr)
    tab = bytearray()
    for name in sorted(table):
        tab += struct.pack("<I", table[name]) + scramble(name.ljust(260, b"\0"), rotr)
    with open(path, "wb") as f:
        f.write(struct.pack("<II", 8 + len(body), len(tab)) + body + tab)


def scp(*args):
    r = subprocess.run([SCP] + list(args), capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode()


work = os.getcwd()
src = os.path.join(work, "src")
shutil.rmtree(src, ignore_errors=True)
files = {
    "script/main.lua": b"print('hi')\n",
    "empty": b"",
    "b511.bin": bytes((i * 7) & 255 for i in range(511)),
    "a512.bin": bytes((i * 11) & 255 for i in range(512)),
    "c513.bin": bytes((i * 13) & 255 for i in range(513)),
    "deep/er/still/x.csv": b"id,name\n1,one\n",
    "big.bin": os.urandom(300000),
}
for name, content in files.items():
    p = os.path.join(src, name)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "wb").write(content)

pack = os.path.join(work, "out.scp")
rc, out, err = scp("pack", pack, src)
check("pack", rc == 0 and b"packed 7 files" in out, err)
check("independent reader sees every file", py_read(pack) == files)
rc, out, err = scp("list", pack)
listed = [line.split(None, 1) for line in out.decode().splitlines()]
check("list in name order with sizes", listed == [[str(len(files[n])), n] for n in sorted(files)], out)
rc, out, err = scp("cat", pack, "c513.bin")
check("cat", rc == 0 and out == files["c513.bin"])
rc, out, err = scp("cat", pack, "./c513.bin")
check("cat missing", rc == 1 and "no entry named ./c513.bin" in err, err)
rc, out, err = scp("verify", pack)
check("verify good", rc == 0 and b"ok, 7 entries" in out, err)
dest = os.path.join(work, "dest")
shutil.rmtree(dest, ignore_errors=True)
rc, out, err = scp("extract", pack, dest)
got = {}
for d, _, names in os.walk(dest):
    for n in names:
        p = os.path.join(d, n)
        got[os.path.relpath(p, dest)] = open(p, "rb").read()
check("extract round trip", rc == 0 and got == files, err)

# The pack inside the directory it packs is not packed into itself.
inside = os.path.join(src, "data.scp")
rc, out, err = scp("pack", inside, src)
check("pack into its own directory", rc == 0 and set(py_read(inside)) == set(files), err)
os.remove(inside)

# A pack written by the independent writer boots in game-host (scripts read from the pack).
assets = os.path.join(work, "assets")
shutil.rmtree(assets, ignore_errors=True)
os.makedirs(assets)
py_write(os.path.join(assets, "data.scp"), [
    (b"script/main.lua", b"local t = require('script.tool'); assert(t == 'tool'); host.exit(0)"),
    (b"script/tool.lua", b"return 'tool'"),
    (b"script/main.lua", b"error('the second record of a name is never used')"),
])
r = subprocess.run([GAME_HOST, "--no-jvm", "--assets", assets, "--fps", "0", "--frames", "10", "--strict"],
                   capture_output=True, text=True)
check("game-host boots a Python-written pack", r.returncode == 0, r.stderr)

# Names that would land outside the target are refused; the rest is extracted.
evil = os.path.join(work, "evil.scp")
py_write(evil, [(b"../escape.txt", b"x"), (b"/tmp/abs-escape.txt", b"x"), (b"a/../../up.txt", b"x"),
                (b"fine/ok.txt", b"fine")])
dest2 = os.path.join(work, "dest2")
shutil.rmtree(dest2, ignore_errors=True)
rc, out, err = scp("extract", evil, dest2)
check("extract refuses escaping names", rc == 1 and err.count("refused entry") == 3
      and not os.path.exists(os.path.join(work, "escape.txt"))
      and not os.path.exists("/tmp/abs-escape.txt")
      and open(os.path.join(dest2, "fine", "ok.txt"), "rb").read() == b"fine", err)
# A link planted in the target is not followed.
dest3 = os.path.join(work, "dest3")
shutil.rmtree(dest3, ignore_errors=True)
os.makedirs(dest3)
os.symlink(work, os.path.join(dest3, "fine"))
rc, out, err = scp("extract", evil, dest3)
check("extract does not follow links", rc == 1 and not os.path.exists(os.path.join(work, "ok.txt")), err)

# Bad packs: clear errors, never a crash.
data = open(pack, "rb").read()
bad = os.path.join(work, "bad.scp")
open(bad, "wb").write(data[:-100])
rc, out, err = scp("verify", bad)
check("verify truncated table", rc == 1 and "runs past the end of the pack" in err, err)
toff = struct.unpack_from("<I", data, 0)[0]
broken = bytearray(data)
struct.pack_into("<I", broken, toff, len(data) + 1000)  # first entry's record outside
open(bad, "wb").write(broken)
rc, out, err = scp("verify", bad)
check("verify record outside", rc == 1 and "lies outside the pack" in err, err)
rc, out, err = scp("list", bad)
check("list marks it", rc == 1 and b"?" in out, err)
open(bad, "wb").write(b"abc")
for cmd in (["list", bad], ["verify", bad], ["cat", bad, "x"], ["extract", bad, os.path.join(work, "d4")]):
    rc, out, err = scp(*cmd)
    check("not a pack: %s" % cmd[0], rc == 1 and "not a resource pack" in err, err)
rc, out, err = scp("verify", os.path.join(work, "absent.scp"))
check("missing pack", rc == 1 and "cannot open" in err, err)

# Bad arguments.
for args, text in [([], "usage"), (["pack", pack], "pack takes 2 arguments"), (["frob"], "unknown command"),
                   (["pack", pack, os.path.join(work, "nodir")], "not a directory")]:
    rc, out, err = scp(*args)
    check("args %s" % args, rc in (1, 2) and text in err, err)
longname = os.path.join(work, "long")
shutil.rmtree(longname, ignore_errors=True)
os.makedirs(longname)
open(os.path.join(longname, "n" * 255), "wb").write(b"x")
os.makedirs(os.path.join(longname, "d" * 10))
open(os.path.join(longname, "d" * 10, "n" * 250), "wb").write(b"x")
rc, out, err = scp("pack", os.path.join(work, "long.scp"), longname)
check("name too long", rc == 1 and "name longer than 259 bytes" in err
      and not os.path.exists(os.path.join(work, "long.scp")), err)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
