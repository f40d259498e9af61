#!/usr/bin/env python3
"""Signed packages with awkward archives (made by Python's zipfile): an empty archive and
a plain one install; a file before its directory, absolute and ".." names, and a link
entry leave the run at kUpdateUncompress and write nothing outside storage."""
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_chain"))
from update_case import check, ints, main  # noqa: E402


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            if isinstance(data, tuple):  # ("link", target)
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                z.writestr(info, data[1])
            else:
                z.writestr(info, data)


def body(case):
    outside = case.fresh("outside")
    target = os.path.join(outside, "escaped.txt")
    cases = [
        ("empty", [], True),
        ("plain", [("script/", b""), ("script/ok.lua", b"return 'ok'\n")], True),
        ("file-before-dir", [("first.txt", b"1"), ("d/x.txt", b"x"), ("d/", b"")], False),
        ("absolute", [("a.txt", b"a"), (target, b"escaped")], False),
        ("dotdot", [("a.txt", b"a"), ("../../outside/escaped.txt", b"escaped")], False),
        ("link", [("ln", ("link", outside)), ("ln/escaped.txt", b"escaped")], False),
    ]
    for name, entries, ok in cases:
        root = case.fresh("server-" + name)
        os.makedirs(os.path.join(root, "1"))
        pkg = os.path.join(root, "1", "packet.zip")
        write_zip(pkg, entries)
        os.makedirs(os.path.join(root, "2"))
        for v in ("1", "2"):
            with open(os.path.join(root, v, "version.txt"), "w") as f:
                f.write("2\n")
        case.tool("update-sign", "sign", case.key, "1", "2", pkg)
        srv = case.serve(root)
        requires = {"script.ok": "ok"} if name == "plain" else {}
        log, writable = case.run(name, srv.url, srv.url + "serverlist.lua", requires=requires)
        states = ints(log["states"])
        if ok:
            check(states == [0, 1, 3, 0, 2, 4], "%s: installed: %s" % (name, states))
        else:
            check(states == [0, 1, 3], "%s: stuck at kUpdateUncompress: %s" % (name, states))
            check(os.listdir(outside) == [], "%s: nothing outside storage: %s" % (name, os.listdir(outside)))
            check(not os.path.exists(target), "%s: no escaped file" % name)
        if name == "file-before-dir":
            # All or nothing: what was unpacked before the failure is not installed either.
            check(not os.path.exists(os.path.join(writable, "first.txt")), "nothing of a failed package stays")
            check(sorted(os.listdir(writable)) == [".update-package.zip", "UserDefault.dat"],
                  "only the kept package beside the settings: %s" % sorted(os.listdir(writable)))
            check(not os.path.exists(os.path.join(writable, "d")), "no implicit directory")
        if name == "link":
            # Staged as a plain file, so ln/escaped.txt had no directory: nothing is installed.
            check(not os.path.lexists(os.path.join(writable, "ln")), "the failed package left nothing")


if __name__ == "__main__":
    sys.exit(main(body))
