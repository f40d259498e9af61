#!/usr/bin/env python3
"""The packet classes and the manager's argument checks, without a server."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_events"))
from net_case import check, main  # noqa: E402


def body(case):
    rc, log = case.run({})
    check(rc == 0, "game-host exited with %d" % rc)
    check("[LUA ERROR]" not in log.replace("[LUA ERROR] name 'exitApp'", ""), "script errors reported")


if __name__ == "__main__":
    sys.exit(main(body))
