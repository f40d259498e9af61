#!/usr/bin/env python3
"""A device at packaged version 1 walks the chain 1 -> 2 -> 3 in one run, loads a script
only version 3 has and fetches the signed server list; a second start finds itself up to
date; a device at version 7 asks for the URLs of version 7."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from update_case import check, ints, main  # noqa: E402


def body(case):
    root = case.fresh("server")
    case.publish(root, 1, 2, {"script/": "", "script/v2.lua": "return 'two'\n", "data/": "", "data/a.txt": "2"})
    case.publish(root, 2, 3, {"script/": "", "script/v3only.lua": "return 'three'\n", "data/": "", "data/a.txt": "3"},
                 server_list="return 'servers-v1'\n")
    srv = case.serve(root)

    # The packaged version.txt ends in a line break, as an editor leaves it.
    log, writable = case.run("chain", srv.url, srv.url + "serverlist.lua", version="1\n",
                             requires={"script.v3only": "three", "script.v2": "two", "serverlist": "servers-v1"})
    check(log.get("started") == "true", "checkUpdate announced version 2: %r" % log)
    check(ints(log["states"]) == [0, 1, 3, 0, 1, 3, 0, 2, 4], "states %s" % log["states"])
    prog = ints(log["progress"])
    check(prog.count(100) == 2, "two downloads reach 100: %s" % prog)
    check(prog[0] == 1, "checkUpdate sets the progress to 1 first: %s" % prog)
    with open(os.path.join(writable, "data", "a.txt")) as f:
        check(f.read() == "3", "version 3 content is in storage")
    check(not os.path.exists(os.path.join(writable, ".update-package.zip")), "package removed after success")
    # The signature comes before its package: without one nothing is downloaded.
    expected = ["/1/version.txt", "/1/version.txt", "/1/packet.zip.sig", "/1/packet.zip",
                "/2/version.txt", "/2/version.txt", "/2/packet.zip.sig", "/2/packet.zip",
                "/3/version.txt", "/serverlist.lua", "/serverlist.lua.sig"]
    check(srv.requests() == expected, "requests %s" % srv.requests())

    # Started again on the same storage: version 3 is current, nothing to download.
    before = len(srv.requests())
    log, _ = case.run("again", srv.url, srv.url + "serverlist.lua", version="1\n", writable=writable,
                      requires={"script.v3only": "three", "serverlist": "servers-v1"})
    check(log.get("started") == "false", "no new version")
    check(ints(log["states"]) == [0, 2, 4], "states %s" % log["states"])
    check(srv.requests()[before:] == ["/3/version.txt", "/serverlist.lua", "/serverlist.lua.sig"],
          "requests %s" % srv.requests()[before:])

    # Version 7 under a root that ends in a slash.
    os.makedirs(os.path.join(root, "r", "7"))
    with open(os.path.join(root, "r", "7", "version.txt"), "w") as f:
        f.write("7\n")
    before = len(srv.requests())
    log, _ = case.run("seven", srv.url + "r/", srv.url + "r/serverlist.lua", version="7")
    check(ints(log["states"]) == [0, 2, 4], "states %s" % log["states"])
    check(srv.requests()[before:] == ["/r/7/version.txt", "/r/serverlist.lua"], "requests %s" % srv.requests()[before:])


if __name__ == "__main__":
    sys.exit(main(body))
