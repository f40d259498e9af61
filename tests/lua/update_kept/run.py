#!/usr/bin/env python3
"""A run whose unpacking fails keeps the downloaded package; the next start unpacks it
again without downloading (the server no longer has it), then ends the run normally."""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_chain"))
from update_case import check, ints, main  # noqa: E402


def body(case):
    root = case.fresh("server")
    case.publish(root, 1, 2, {"script/": "", "script/kept.lua": "return 'kept'\n"})
    srv = case.serve(root)
    writable = case.fresh("writable")
    # Something in storage stands where the package puts a directory: the first unpack fails.
    with open(os.path.join(writable, "script"), "w") as f:
        f.write("in the way")
    log, _ = case.run("interrupted", srv.url, srv.url + "serverlist.lua", writable=writable,
                      requires={"script.kept": None})
    check(ints(log["states"]) == [0, 1, 3], "stuck at 3: %s" % log["states"])
    check(os.path.exists(os.path.join(writable, ".update-package.zip")), "package kept after a failed unpack")

    os.remove(os.path.join(writable, "script"))
    os.rename(os.path.join(root, "1", "packet.zip"), os.path.join(root, "1", "packet.zip.moved"))
    before = len(srv.requests())
    log, _ = case.run("resumed", srv.url, srv.url + "serverlist.lua", writable=writable,
                      requires={"script.kept": "kept"})
    states = ints(log["states"])
    check(1 not in states and states[-1] == 4 and 3 in states, "unpacked again without a download: %s" % states)
    asked = srv.requests()[before:]
    check("/1/packet.zip" not in asked and "/1/packet.zip.sig" in asked, "requests %s" % asked)


if __name__ == "__main__":
    sys.exit(main(body))
