#!/usr/bin/env python3
"""All or nothing: a two-step update (1 -> 2 -> 3) killed with SIGKILL at random moments.
After each kill an offline start (no update server) must read exactly one version's
complete content, with that version recorded and no leftovers of an unfinished install;
a last online run then reaches version 3 with every file's MD5 right."""
import os
import random
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "update_chain"))
sys.path.insert(0, HERE)
from update_case import check, main, read_log  # noqa: E402
from versions import PACKAGED, PACKAGES, VIEW, read_storage, storage_files  # noqa: E402

OFFLINE = "http://127.0.0.1:1/"


def offline_check(case, writable, tag):
    log, _ = case.run("offline-" + tag, OFFLINE, OFFLINE + "serverlist.lua", writable=writable,
                      assets_extra=PACKAGED, settle=0.2)
    v = log.get("version")
    check(v in VIEW, "%s: recorded version %r" % (tag, v))
    mods = {k[4:]: val for k, val in log.items() if k.startswith("mod:")}
    check(mods == VIEW[v], "%s: version %s recorded, the game reads %s" % (tag, v, mods))
    found = read_storage(writable)
    check(found == storage_files(v), "%s: storage at version %s holds %s" % (tag, v, sorted(found)))
    return v


def body(case):
    root = case.fresh("server")
    case.publish(root, 1, 2, PACKAGES[(1, 2)])
    case.publish(root, 2, 3, PACKAGES[(2, 3)])
    srv = case.serve(root)

    # How long a whole run takes here, so the kills spread over all of it.
    cmd, log, writable = case.prepare("timing", srv.url, srv.url + "serverlist.lua", assets_extra=PACKAGED,
                                      settle=0.2)
    start = time.time()
    subprocess.run(cmd, check=True, timeout=150)
    span = time.time() - start
    check(read_log(log).get("version") == "3", "an undisturbed run reaches version 3")

    rnd = random.Random(int(os.environ.get("UPDATE_KILL_SEED", "14")))
    writable = case.fresh("writable-killed")
    seen = set()
    for i in range(10):
        cmd, log, _ = case.prepare("killed-%d" % i, srv.url, srv.url + "serverlist.lua", writable=writable,
                                   assets_extra=PACKAGED, settle=0.2)
        at = rnd.uniform(0.0, span)
        p = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
        time.sleep(at)
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
        p.wait()
        seen.add(offline_check(case, writable, "after-kill-%d-at-%.2fs" % (i, at)))
        if "3" in seen:
            writable = case.fresh("writable-killed-%d" % i)  # start over to hit earlier moments again
    print("versions seen after kills:", sorted(seen), flush=True)

    # Whatever the kills left, an undisturbed run finishes the chain.
    log, _ = case.run("final", srv.url, srv.url + "serverlist.lua", writable=writable, assets_extra=PACKAGED,
                      settle=0.2)
    check(log.get("version") == "3", "final run: %r" % log)
    mods = {k[4:]: val for k, val in log.items() if k.startswith("mod:")}
    check(mods == VIEW["3"], "final run reads %s" % mods)
    check(read_storage(writable) == storage_files("3"), "every file's MD5 at version 3")


if __name__ == "__main__":
    sys.exit(main(body))
