#!/usr/bin/env python3
"""Packages that are not signed for this exact step by the packaged key never unpack:
a wrong key, no signature, a malformed one, a package replayed under a newer version, and
a game without update.pub. The run stays at kUpdateDowload, storage holds none of the
package's files and no package file, and the next start downloads afresh."""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_chain"))
from update_case import check, ints, main  # noqa: E402

FILES = {"script/": "", "script/evil.lua": "return 'evil'\n"}


def body(case):
    other = case.fresh("other-keys")
    case.tool("update-sign", "keygen", other)

    def fresh_server(name):
        root = case.fresh("server-" + name)
        case.publish(root, 1, 2, FILES)
        return root, os.path.join(root, "1", "packet.zip")

    def wrong_key(root, pkg):
        case.tool("update-sign", "sign", os.path.join(other, "update.key"), "1", "2", pkg)

    def missing(root, pkg):
        os.remove(pkg + ".sig")

    def malformed(root, pkg):
        with open(pkg + ".sig", "w") as f:
            f.write("zz" * 64 + "\n")

    def replayed(root, pkg):
        # The server announces 3 for a package that was signed as 1 -> 2.
        with open(os.path.join(root, "1", "version.txt"), "w") as f:
            f.write("3\n")

    cases = [("wrong-key", wrong_key, True), ("missing", missing, True), ("malformed", malformed, True),
             ("replayed", replayed, True), ("no-key", lambda r, p: None, False)]
    for name, spoil, pub in cases:
        root, pkg = fresh_server(name)
        spoil(root, pkg)
        srv = case.serve(root)
        log, writable = case.run(name, srv.url, srv.url + "serverlist.lua", pub=pub, requires={"script.evil": None})
        check(ints(log["states"]) == [0, 1], "%s: stays at kUpdateDowload: %s" % (name, log["states"]))
        check(not os.path.exists(os.path.join(writable, "script")), "%s: nothing unpacked" % name)
        check(not os.path.exists(os.path.join(writable, ".update-package.zip")), "%s: package removed" % name)
        # Only a signature that is there and well formed is worth the package's download.
        fetched = "/1/packet.zip" in srv.requests()
        check(fetched == (name in ("wrong-key", "replayed")), "%s: package fetched: %s" % (name, fetched))

        if name == "wrong-key":
            # Signed properly now: the next start downloads again (the rejected download
            # no longer counts) and installs it.
            case.tool("update-sign", "sign", case.key, "1", "2", pkg)
            before = srv.requests().count("/1/packet.zip")
            log, _ = case.run(name + "-fixed", srv.url, srv.url + "serverlist.lua", writable=writable,
                              requires={"script.evil": "evil"})
            check(ints(log["states"])[-1] == 4 and 1 in ints(log["states"]), "fixed: %s" % log["states"])
            check(srv.requests().count("/1/packet.zip") == before + 1, "downloaded again")


if __name__ == "__main__":
    sys.exit(main(body))
