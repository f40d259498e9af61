#!/usr/bin/env python3
"""Event order and delivery of NetMgr against the reference server (both transforms on)."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from net_case import check, dead_port, main  # noqa: E402


def body(case):
    echo = case.game_server("--compress", "--crypt")
    closing = case.game_server("--compress", "--crypt", "--close-after", "2")
    try:
        rc, _ = case.run({"echo_port": echo.port, "closing_port": closing.port, "dead_port": dead_port()})
    finally:
        echo_log = echo.close()
        closing_log = closing.close()
    check(rc == 0, "game-host exited with %d" % rc)
    # Every message that reached the server came back (the script checks that the one sent
    # before the handshake was not among them).
    check(re.search(r"conn 1 closed .* in=(\d+) out=\1\b", echo_log), "echo server counts: %s" % echo_log)
    check("closed (" in closing_log, "closing server log: %s" % closing_log)


if __name__ == "__main__":
    sys.exit(main(body))
