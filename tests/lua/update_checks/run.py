#!/usr/bin/env python3
"""Version checks as scripts see them: an HTML page, a text without digits, a 404 page
(with digits in its body) and HTTPS with and without the trust anchor of --ca-file."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update_chain"))
from update_case import check, ints, main  # noqa: E402


def body(case):
    root = case.fresh("server")
    case.publish(root, 1, 2, {"script/": "", "script/two.lua": "return 'two'\n"}, server_list="return 'list'\n")
    srv = case.serve(root)

    def version_file(text):
        with open(os.path.join(root, "1", "version.txt"), "w") as f:
            f.write(text)

    # An error page is never a version: the run goes on to the server list.
    version_file("<html><body>5</body></html>")
    log, _ = case.run("html", srv.url, srv.url + "serverlist.lua", requires={"serverlist": "list"})
    check(log["started"] == "false" and ints(log["states"]) == [0, 2, 4], "html: %r" % log)

    # No digit at all: the empty version differs from "1", so an update starts, but an
    # empty text is no version code: a failed download (state 1), nothing fetched.
    version_file("none\n")
    before = len(srv.requests())
    log, _ = case.run("nodigits", srv.url, srv.url + "serverlist.lua")
    check(log["started"] == "true" and ints(log["states"]) == [0, 1], "nodigits: %r" % log)
    check("/1/packet.zip" not in srv.requests()[before:], "nodigits: no download")
    # ... unless nothing is recorded either (an empty packaged version.txt).
    log, _ = case.run("nodigits-empty", srv.url, srv.url + "serverlist.lua", version="\n")
    check(log["started"] == "false" and ints(log["states"]) == [0, 2, 4], "nodigits-empty: %r" % log)

    # http.server's 404 page has digits in its body; the status makes it a failed check.
    before = len(srv.requests())
    log, _ = case.run("notfound", srv.url + "missing/", srv.url + "serverlist.lua", requires={"serverlist": "list"})
    check(log["started"] == "false" and ints(log["states"]) == [0, 2, 4], "404: %r" % log)
    check(srv.requests()[before:] == ["/missing/1/version.txt", "/serverlist.lua", "/serverlist.lua.sig"],
          "404 requests %s" % srv.requests()[before:])

    # HTTPS with a private certificate: trusted through --ca-file, refused without it.
    version_file("2\n")
    tls = case.special(root, tls=True)
    log, _ = case.run("https", tls.url, tls.url + "serverlist.lua", extra=["--ca-file", case.cert],
                      requires={"script.two": "two", "serverlist": "list"})
    check(ints(log["states"]) == [0, 1, 3, 0, 2, 4], "https: %r" % log)
    log, writable = case.run("https-untrusted", tls.url, tls.url + "serverlist.lua", requires={"serverlist": None})
    check(log["started"] == "false" and ints(log["states"]) == [0, 2, 4], "untrusted: %r" % log)
    check(not os.path.exists(os.path.join(writable, "script")), "untrusted: nothing installed")


if __name__ == "__main__":
    sys.exit(main(body))
