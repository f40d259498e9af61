#!/usr/bin/env python3
"""The game ends (host.exit, then teardown) while a package is still downloading from a
slow server: teardown stops the transfer, waits for the worker and frees everything. Under
the sanitizer build the leak checker runs too."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_chain"))
from update_case import check, ints, main  # noqa: E402


def body(case):
    root = case.fresh("server")
    case.publish(root, 1, 2, {"a.txt": "a"})
    srv = case.special(root)
    # Under /slow/ the package is 32 MiB sent at about 320 KiB/s: the game leaves long before it ends.
    env = {}
    if os.environ.get("GR_SANITIZE") == "1":
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
    start = time.time()
    log, writable = case.run("leave", srv.url + "slow/", srv.url + "serverlist.lua", settle=0.5,
                             env=env)
    check(time.time() - start < 60, "teardown did not wait for the whole download")
    check(ints(log["states"])[:2] == [0, 1], "left while downloading: %r" % log)


if __name__ == "__main__":
    sys.exit(main(body))
