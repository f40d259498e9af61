#!/usr/bin/env python3
"""The server list ends the run at kUpdateOver whatever happens, and replaces the stored
list only when it arrived whole and signed: unsigned, wrongly signed, missing (404) and
cut-off lists keep the earlier one."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_chain"))
from update_case import check, ints, main  # noqa: E402


def body(case):
    other = case.fresh("other-keys")
    case.tool("update-sign", "keygen", other)
    root = case.fresh("server")
    case.publish(root, 1, 2, {"a.txt": "a"}, server_list="return 'new list'\n")
    with open(os.path.join(root, "2", "version.txt"), "w") as f:
        f.write("1\n")  # version 1 is current on the server: nothing to download
    with open(os.path.join(root, "1", "version.txt"), "w") as f:
        f.write("1\n")
    lists = os.path.join(root, "lists")
    os.makedirs(lists)
    for name in ("unsigned", "wrong"):
        with open(os.path.join(lists, name + ".lua"), "w") as f:
            f.write("return 'new list'\n")
    case.tool("update-sign", "sign-list", os.path.join(other, "update.key"), os.path.join(lists, "wrong.lua"))
    srv = case.special(root)

    writable = case.fresh("writable")
    log, _ = case.run("signed", srv.url, srv.url + "serverlist.lua", writable=writable,
                      requires={"serverlist": "new list"})
    check(ints(log["states"]) == [0, 2, 4], "signed: %r" % log)

    for name, url in [("unsigned", "lists/unsigned.lua"), ("wrong-key", "lists/wrong.lua"),
                      ("missing", "lists/none.lua"), ("cut", "cut/5000")]:
        with open(os.path.join(writable, "serverlist.lua"), "w") as f:
            f.write("return 'old list'\n")
        log, _ = case.run(name, srv.url, srv.url + url, writable=writable, requires={"serverlist": "old list"})
        check(ints(log["states"]) == [0, 2, 4], "%s: %r" % (name, log))
        left = sorted(n for n in os.listdir(writable) if n.startswith("serverlist"))
        check(left == ["serverlist.lua"], "%s: no temporary list left: %s" % (name, left))


if __name__ == "__main__":
    sys.exit(main(body))
