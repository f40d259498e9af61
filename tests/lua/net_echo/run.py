#!/usr/bin/env python3
"""A whole conversation with the reference server over both transforms: every value type
there and back, what is left out on the way, and roots the walker refuses."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_events"))
from net_case import check, main  # noqa: E402


def body(case):
    srv = case.game_server("--compress", "--crypt", "--greet")
    try:
        rc, log = case.run({"port": srv.port}, log_level="debug")
    finally:
        srv_log = srv.close()
    check(rc == 0, "game-host exited with %d" % rc)
    # The refused roots never reached the server; the connection carried on.
    check("in=22 out=23" in srv_log, "server counts: %s" % srv_log)
    check(" !!!! Unknow message type:0" in log and " !!!! Unknow message type:1" in log, "walker refusals logged")


if __name__ == "__main__":
    sys.exit(main(body))
