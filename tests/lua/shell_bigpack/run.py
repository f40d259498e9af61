#!/usr/bin/env python3
"""Booting a large pack costs its table and what is read, not the pack: a 512 MiB pack
(a sparse file, so it costs no disk) whose scripts sit on both sides of a 512 MiB entry
boots game-host with a small peak resident memory, and the entry behind the big one reads
right."""
import os
import re
import resource
import struct
import subprocess
import sys
import time

GAME_HOST, BIN_DIR, CASE_DIR = sys.argv[1:4]
ROOT = os.path.abspath(os.path.join(CASE_DIR, "..", "..", ".."))
consts = open(os.path.join(ROOT, "lib_service", "include", "protocol_constants.h")).read()
B = int(re.search(r"kPackBlockSize\s*=\s*(\d+)", consts).group(1))
R = int(re.search(r"kPackRotation\s*=\s*(\d+)", consts).group(1))
BIG = 512 << 20


def scramble(data):
    out = bytearray(len(data))
    whole = len(data) // B * B
    for k in range(0, whole, B):
        for i in range(B):
            out[k + B - 1 - i] = ((data[k + i] >> R) | (data[k + i] << (8 - R))) & 0xFF
    for j in range(whole, len(data)):
        out[j] = ((data[j] >> R) | (data[j] << (8 - R))) & 0xFF
    return bytes(out)


def write_pack(path, entries):
    """entries: (name, content bytes or an int size of zeros, left as a hole)."""
    table = {}
    with open(path, "wb") as f:
        f.seek(8)
        for name, content in entries:
            table.setdefault(name, f.tell())
            size = content if isinstance(content, int) else len(content)
            f.write(struct.pack("<I", size))
            if isinstance(content, int):
                f.seek((size + 511) // 512 * 512, os.SEEK_CUR)  # zeros scramble to zeros
            else:
                for i in range(0, len(content), 512):
                    f.write(scramble(content[i:i + 512].ljust(512, b"\0")))
        toff = f.tell()
        for name in sorted(table):
            f.write(struct.pack("<I", table[name]) + scramble(name.ljust(260, b"\0")))
        tsize = f.tell() - toff
        f.seek(0)
        f.write(struct.pack("<II", toff, tsize))


def main():
    work = os.getcwd()
    assets = os.path.join(work, "assets")
    os.makedirs(assets, exist_ok=True)
    main_lua = open(os.path.join(CASE_DIR, "script", "main.lua"), "rb").read()
    pack = os.path.join(assets, "data.scp")
    write_pack(pack, [(b"script/main.lua", main_lua), (b"data/big.bin", BIG),
                      (b"data/after.lua", b'return "behind the big entry"\n')])
    print("pack: %d MiB on %d MiB of disk" % (os.path.getsize(pack) >> 20,
                                               os.stat(pack).st_blocks * 512 >> 20))
    cmd = [GAME_HOST, "--assets", assets, "--writable", os.path.join(work, "writable"), "--fps", "0",
           "--frames", "50", "--strict", "--no-jvm"]
    env = dict(os.environ)
    if env.get("GR_SANITIZE") == "1":
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
    t0 = time.monotonic()
    r = subprocess.run(cmd, env=env, timeout=120)
    took = time.monotonic() - t0
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    os.remove(pack)
    print("game-host: exit %d, %.2f s, peak resident memory %.0f MB" % (r.returncode, took, peak_mb))
    if r.returncode != 0:
        print("FAIL: game-host exited with %d" % r.returncode)
        return 1
    if peak_mb > 200:
        print("FAIL: booting a %d MiB pack took %.0f MB" % (BIG >> 20, peak_mb))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
