#!/usr/bin/env python3
"""Storage runs full: the writable directory is a 1 MiB tmpfs. A package larger than that
fails while downloading, one that unpacks larger while unpacking; both report "no space"
(a stuck state 1 or 3), leave no partial package or half-unpacked files behind, and an
offline start then reads version 1 complete. With room again, a run installs version 2."""
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The game of the all-or-nothing case (its versions and its script) is the one that runs here.
GAME = os.path.join(HERE, "..", "update_allornothing")
sys.path.insert(0, os.path.join(HERE, "..", "update_chain"))
sys.path.insert(0, GAME)
from update_case import Skip, check, main  # noqa: E402
from versions import PACKAGED, VIEW, read_storage  # noqa: E402

OFFLINE = "http://127.0.0.1:1/"
NO_SPACE = "13"  # UpdateManager.kReasonNoSpace


class Tmpfs:
    def __init__(self, path, size):
        os.makedirs(path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path], capture_output=True,
                           text=True)
        if r.returncode != 0:
            raise Skip("cannot mount a tmpfs at %s (%s); run as root where mounting is allowed" %
                       (path, (r.stderr or r.stdout).strip()))
        self.path = path

    def close(self):
        subprocess.run(["umount", self.path], check=False)


def publish(case, root, files):
    content = case.fresh("content")
    for rel, data in files.items():
        path = os.path.join(content, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    case.tool("update-publish", root, "1", "2", content, case.key)


def scenario(case, name, files, stuck_states):
    root = case.fresh("server-" + name)
    publish(case, root, files)
    srv = case.serve(root)
    mount = Tmpfs(os.path.join(case.work, "tmpfs-" + name), "1m")
    try:
        writable = mount.path + "/"
        for entry in os.listdir(writable):
            shutil.rmtree(os.path.join(writable, entry), ignore_errors=True)
        log, _ = case.run(name, srv.url, srv.url + "serverlist.lua", writable=writable, assets_extra=PACKAGED,
                          settle=0.5, capture=True)
        check(log.get("state") == str(stuck_states), "%s: stuck at %s: %r" % (name, stuck_states, log))
        check(log.get("reason") == NO_SPACE, "%s: reason %r (%s)" % (name, log.get("reason"), log.get("reasontext")))
        lines = [l for l in log["stderr"].splitlines() if "update: package" in l]
        check(len(lines) == 1 and "No space left on device" in lines[0], "%s: one log line: %s" % (name, lines))
        check(read_storage(writable) == {}, "%s: nothing half-done left: %s" % (name, read_storage(writable)))
        check(os.path.exists(os.path.join(writable, ".update-package.zip")) == (stuck_states == 3),
              "%s: the package stays only when it arrived whole" % name)
        # An offline start on the full storage reads version 1, complete.
        log, _ = case.run(name + "-offline", OFFLINE, OFFLINE + "serverlist.lua", writable=writable,
                          assets_extra=PACKAGED, settle=0.2)
        mods = {k[4:]: v for k, v in log.items() if k.startswith("mod:")}
        check(log.get("version") == "1" and mods == VIEW["1"], "%s offline: %r" % (name, log))
        # With room again (the same files on a plain directory), the update goes through.
        roomy = case.fresh("roomy-" + name)
        shutil.copytree(writable, roomy, dirs_exist_ok=True)
    finally:
        mount.close()
    log, _ = case.run(name + "-roomy", srv.url, srv.url + "serverlist.lua", writable=roomy + "/",
                      assets_extra=PACKAGED, settle=0.5)
    check(log.get("version") == "2" and log.get("mod:a") == "a2", "%s with room: %r" % (name, log))


def body(case):
    rnd = random.Random(5)
    base = {"script/a.lua": b"return 'a2'\n"}
    # 3 MiB that do not compress: the download itself cannot fit.
    scenario(case, "download", dict(base, **{"data/noise.bin": rnd.randbytes(3 << 20)}), 1)
    # A few KiB of package that unpack into 4 MiB.
    scenario(case, "unpack", dict(base, **{"data/zeros.bin": bytes(4 << 20)}), 3)


if __name__ == "__main__":
    sys.exit(main(body, game_dir=GAME))
