#!/usr/bin/env python3
"""Hostile or crippled update servers never hang the game: a version.txt without end stops
at the size limit, one that drips stops at the check's time limit (both runs go on to the
end: states 0, 2, 4), and a package at 1 byte/s fails at the rate floor (a stuck state 1).
Limits are set small through setLimit() to keep the case fast."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_chain"))
from update_case import check, ints, main  # noqa: E402


def body(case):
    root = case.fresh("server")
    case.publish(root, 1, 2, {"script/": "", "script/two.lua": "return 'two'\n"})
    srv = case.special(root)
    cases = [
        ("endless", "endless/", {}, [0, 2, 4], 9, "larger than 4096 bytes"),
        ("drip", "drip/", {"checkMilliseconds": 1000}, [0, 2, 4], 7, "timed out"),
    ]
    for name, prefix, limits, states, reason, text in cases:
        start = time.time()
        log, _ = case.run(name, srv.url + prefix, srv.url + "serverlist.lua", limits=limits, capture=True)
        took = time.time() - start
        check(ints(log["states"]) == states, "%s: states %s" % (name, log["states"]))
        check(log["reason"] == str(reason) and text in log["reasontext"], "%s: reason %r" % (name, log))
        check(took < 30, "%s: the run took %.1f s" % (name, took))
        check(sum("update: version check" in l for l in log["stderr"].splitlines()) == 1, "%s: one log line" % name)

    # The package drips at 1 byte/s: below a floor of 100 bytes/s for 1 s, it fails.
    start = time.time()
    log, writable = case.run("slow-package", srv.url + "crawl/", srv.url + "serverlist.lua", settle=3,
                             limits={"stallSeconds": 1, "minBytesPerSecond": 100})
    check(ints(log["states"]) == [0, 1], "slow package: states %s" % log["states"])
    check(log["reason"] == "1" and "slower than 100 bytes/s for 1 s" in log["reasontext"],
          "slow package: %r" % log)
    check(time.time() - start < 30, "the floor ends the transfer")
    check(not os.path.exists(os.path.join(writable, ".update-package.zip")), "no partial package kept")


if __name__ == "__main__":
    sys.exit(main(body))
