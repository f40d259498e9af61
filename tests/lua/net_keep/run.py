#!/usr/bin/env python3
"""Scripts that keep what they were given: received packets, the containers of setList()
and setMap() (also once detached, also after their packet was dropped), kept across frames
and collections. Meant for the sanitizer build (leak checking on), and quick in the plain one."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_events"))
from net_case import check, main  # noqa: E402


def body(case):
    srv = case.game_server("--compress", "--crypt")
    try:
        rc, log = case.run({"port": srv.port})
    finally:
        srv.close()
    check(rc == 0, "game-host exited with %d" % rc)
    check("ERROR: AddressSanitizer" not in log and "ERROR: LeakSanitizer" not in log, "sanitizer report")


if __name__ == "__main__":
    sys.exit(main(body))
