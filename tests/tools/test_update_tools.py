#!/usr/bin/env python3
"""update-sign and update-publish, checked against independent peers: OpenSSL's Ed25519
(both directions) for the signatures, Python's zipfile for the packages."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")        # Ed25519 public key, DER
PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")  # Ed25519 private key (seed), DER


def run(tool, *args):
    return subprocess.run([os.path.join(BIN, tool)] + [str(a) for a in args], capture_output=True, text=True)


def pem(kind, der):
    import base64
    body = base64.encodebytes(der).decode().replace("\n", "")
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (kind, "\n".join(lines), kind)


class Tools(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="update-tools-")
        self.keys = os.path.join(self.dir, "keys")
        os.makedirs(self.keys)
        r = run("update-sign", "keygen", self.keys)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.key = os.path.join(self.keys, "update.key")
        self.pub = os.path.join(self.keys, "update.pub")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return p

    def openssl_verify(self, message, sig_text):
        pub = bytes.fromhex(open(self.pub).read().strip())
        self.write("pub.pem", pem("PUBLIC KEY", SPKI_PREFIX + pub))
        self.write("msg.bin", message)
        self.write("sig.bin", bytes.fromhex(sig_text.strip()))
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", self.path("pub.pem"), "-rawin",
                            "-in", self.path("msg.bin"), "-sigfile", self.path("sig.bin")], capture_output=True)
        return r.returncode == 0

    def test_keygen_files_and_modes(self):
        key, pub = open(self.key).read(), open(self.pub).read()
        self.assertRegex(key, r"^[0-9a-f]{128}\n$")
        self.assertRegex(pub, r"^[0-9a-f]{64}\n$")
        self.assertEqual(key[64:128], pub[:64])  # libsodium's secret key carries the public half
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        r = run("update-sign", "keygen", self.keys)
        self.assertEqual(r.returncode, 1)
        self.assertIn("already exists", r.stderr)
        self.assertEqual(open(self.key).read(), key)

    def test_package_signature_is_plain_ed25519_over_versions_and_bytes(self):
        pkg = self.write("p/packet.zip", os.urandom(5000))
        r = run("update-sign", "sign", self.key, "4", "5", pkg)
        self.assertEqual(r.returncode, 0, r.stderr)
        sig = open(pkg + ".sig").read()
        self.assertRegex(sig, r"^[0-9a-f]{128}\n$")
        data = open(pkg, "rb").read()
        self.assertTrue(self.openssl_verify(b"4\n5\n" + data, sig))
        self.assertFalse(self.openssl_verify(b"4\n6\n" + data, sig))
        self.assertEqual(run("update-sign", "verify", self.pub, "4", "5", pkg).returncode, 0)
        for frm, to in (("4", "6"), ("3", "5"), ("5", "4")):
            self.assertEqual(run("update-sign", "verify", self.pub, frm, to, pkg).returncode, 1)
        self.write("p/packet.zip", data[:-1] + bytes([data[-1] ^ 1]))
        r = run("update-sign", "verify", self.pub, "4", "5", pkg)
        self.assertEqual(r.returncode, 1)
        self.assertIn("does not verify", r.stderr)

    def test_signature_made_by_openssl_verifies(self):
        seed = bytes.fromhex(open(self.key).read()[:64])
        self.write("priv.pem", pem("PRIVATE KEY", PKCS8_PREFIX + seed))
        lst = self.write("serverlist.lua", "return {'a', 'b'}\n")
        self.write("msg.bin", b"serverlist\n" + open(lst, "rb").read())
        r = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", self.path("priv.pem"), "-rawin",
                            "-in", self.path("msg.bin"), "-out", self.path("sig.bin")], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.write("serverlist.lua.sig", open(self.path("sig.bin"), "rb").read().hex())
        self.assertEqual(run("update-sign", "verify-list", self.pub, lst).returncode, 0)
        # And ours the other way round.
        self.assertEqual(run("update-sign", "sign-list", self.key, lst).returncode, 0)
        self.assertTrue(self.openssl_verify(b"serverlist\n" + open(lst, "rb").read(), open(lst + ".sig").read()))

    def test_sign_argument_errors(self):
        pkg = self.write("x.zip", b"x")
        for args, code in [((), 2), (("sign", self.key, "1", "2"), 2), (("bogus",), 2),
                           (("sign", self.key, "1", "2x", pkg), 1), (("sign", self.key, "a\nb", "2", pkg), 1),
                           (("sign", self.pub, "1", "2", pkg), 1), (("sign", self.key, "1", "2", self.path("no.zip")), 1),
                           (("verify", self.pub, "1", "2", pkg), 1)]:
            r = run("update-sign", *args)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertTrue(r.stderr.strip(), args)

    def content(self):
        c = self.path("content")
        for rel, data in {"script/main2.lua": "return 2", "script/lib/x.lua": "x", "a.txt": "a",
                          "z/deep/er/f.bin": bytes(range(256)) * 100}.items():
            self.write(os.path.join("content", rel), data)
        os.makedirs(self.path("content", "empty"), exist_ok=True)
        return c

    def test_publish_layout_order_and_signature(self):
        root = self.path("srv")
        r = run("update-publish", root, "1", "2", self.content(), self.key)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(self.path("srv", "1", "version.txt")).read(), "2\n")
        self.assertEqual(open(self.path("srv", "2", "version.txt")).read(), "2\n")
        pkg = self.path("srv", "1", "packet.zip")
        with zipfile.ZipFile(pkg) as z:
            names = z.namelist()
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read("z/deep/er/f.bin"), bytes(range(256)) * 100)
            self.assertEqual(z.read("script/main2.lua"), b"return 2")
        self.assertIn("empty/", names)
        for i, n in enumerate(names):
            parent = n.rstrip("/").rpartition("/")[0]
            if parent:
                self.assertIn(parent + "/", names[:i], "directory entry before %s" % n)
        self.assertEqual(len(names), len(set(names)))
        data = open(pkg, "rb").read()
        self.assertTrue(self.openssl_verify(b"1\n2\n" + data, open(pkg + ".sig").read()))
        self.assertFalse(os.path.exists(pkg + ".part"))

        # The next step: 1 keeps its package, 2 now names 3, 3 is new and names itself.
        r = run("update-publish", root, "2", "3", self.content(), self.key)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(self.path("srv", "2", "version.txt")).read(), "3\n")
        self.assertEqual(open(self.path("srv", "3", "version.txt")).read(), "3\n")
        self.assertEqual(open(self.path("srv", "1", "version.txt")).read(), "2\n")
        # A step into an existing version leaves that version's own announcement alone.
        r = run("update-publish", root, "0", "2", self.content(), self.key)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(self.path("srv", "2", "version.txt")).read(), "3\n")

    def test_publish_server_list(self):
        lst = self.write("list.lua", "return {'s1'}\n")
        r = run("update-publish", self.path("srv"), "1", "2", self.content(), self.key, "--server-list", lst)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.path("srv", "serverlist.lua")
        self.assertEqual(open(out).read(), "return {'s1'}\n")
        self.assertTrue(self.openssl_verify(b"serverlist\nreturn {'s1'}\n", open(out + ".sig").read()))

    def test_publish_empty_content_makes_an_empty_archive(self):
        os.makedirs(self.path("nothing"))
        r = run("update-publish", self.path("srv"), "1", "2", self.path("nothing"), self.key)
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.path("srv", "1", "packet.zip")) as z:
            self.assertEqual(z.namelist(), [])

    def test_publish_errors(self):
        c = self.content()
        srv = self.path("srv")
        os.symlink("/etc", os.path.join(c, "link"))
        cases = [
            ((srv, "1", "2", c), 2, "expected 5 arguments"),
            ((srv, "1", "2", c, self.key, "--frobnicate"), 2, "unknown option"),
            ((srv, "1", "2", c, self.key, "--server-list"), 2, "needs a FILE"),
            ((srv, "1", "1", c, self.key), 1, "same version"),
            ((srv, "../1", "2", c, self.key), 1, "bad version code"),
            ((srv, "1", "two", c, self.key), 1, "bad version code"),
            ((srv, "1", "2", self.path("none"), self.key), 1, "not a directory"),
            ((srv, "1", "2", c, self.pub), 1, "not a secret key"),
            ((srv, "1", "2", c, self.key, "--server-list", self.path("none.lua")), 1, "not a file"),
            ((srv, "1", "2", c, self.key), 1, "symbolic link"),
        ]
        # The updater's own names in storage (content copied from a device): devices refuse them.
        for name in (".update-journal", ".update-stage/x", ".update-package.zip"):
            reserved = self.path("reserved-" + name.replace("/", "_"))
            self.write(os.path.join(reserved, name), "x")
            cases.append(((srv, "1", "2", reserved, self.key), 1, "reserved for the updater's own files"))
        for args, code, text in cases:
            r = run("update-publish", *args)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        self.assertFalse(os.path.exists(self.path("srv", "1", "packet.zip")))
        self.assertFalse(os.path.exists(self.path("srv", "1", "version.txt")))


class Publisher(unittest.TestCase):
    """The publisher's safety rails and the tree checker, on real trees made by the tools."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="update-publisher-")
        self.keys = self.path("keys")
        r = run("update-sign", "keygen", self.keys)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.key, self.pub = self.path("keys", "update.key"), self.path("keys", "update.pub")
        self.root = self.path("www")
        for v in "234":
            os.makedirs(self.path("v" + v, "script"))
            with open(self.path("v" + v, "script", "news.lua"), "w") as f:
                f.write("return %s\n" % v)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def publish(self, frm, to, *extra, content=None):
        return run("update-publish", self.root, frm, to, content or self.path("v" + to if to in "234" else "v2"),
                   self.key, *extra)

    def chain(self):
        """Publishes 1 -> 2 -> 3 with a signed server list."""
        self.assertEqual(self.publish("1", "2").returncode, 0)
        lst = self.path("servers.lua")
        with open(lst, "w") as f:
            f.write("return {}\n")
        r = self.publish("2", "3", "--server-list", lst)
        self.assertEqual(r.returncode, 0, r.stderr)

    def snapshot(self):
        out = {}
        for d, _, files in os.walk(self.root):
            for n in files:
                p = os.path.join(d, n)
                out[os.path.relpath(p, self.root)] = open(p, "rb").read()
        return out

    def check(self, *extra, frm="1", root=None):
        return run("update-sign", "check-tree", self.pub, root or self.root, frm, *extra)

    def test_keygen_makes_its_directory_private_and_names_both_files(self):
        d = self.path("new", "nested", "keys")
        r = run("update-sign", "keygen", d)
        self.assertEqual(r.returncode, 0, r.stderr)
        for sub in ("new", "new/nested", "new/nested/keys"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(sub)).st_mode), 0o700, sub)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "update.key")).st_mode), 0o600)
        self.assertIn("wrote %s/update.key" % d, r.stdout)
        self.assertIn("wrote %s/update.pub" % d, r.stdout)
        # A file in the way is named as such.
        with open(self.path("afile"), "w") as f:
            f.write("x")
        r = run("update-sign", "keygen", self.path("afile"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("afile", r.stderr)

    def test_replacing_a_published_step_needs_force(self):
        self.chain()
        before = self.snapshot()
        r = self.publish("1", "3")
        self.assertEqual(r.returncode, 1)
        self.assertIn("already published", r.stderr)
        self.assertIn("--force", r.stderr)
        self.assertEqual(self.snapshot(), before)
        # The newest version names itself: publishing from it is a new step, no --force.
        r = self.publish("3", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.publish("1", "3", "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("replaced the published step 1 -> 2", r.stdout)
        self.assertEqual(self.read("www", "1", "version.txt"), b"3\n")
        self.assertEqual(run("update-sign", "verify", self.pub, "1", "3", self.path("www", "1", "packet.zip")).returncode, 0)
        self.assertEqual(self.check().returncode, 0)

    def test_a_step_that_closes_a_loop_is_refused_even_with_force(self):
        self.chain()
        before = self.snapshot()
        for frm, to, loop in [("2", "1", "2 -> 1 -> 2"), ("3", "1", "3 -> 1 -> 2 -> 3"), ("3", "2", "3 -> 2 -> 3")]:
            for extra in ((), ("--force",)):
                r = self.publish(frm, to, *extra)
                self.assertEqual(r.returncode, 1, (frm, to, extra))
                self.assertIn("would make the chain loop: " + loop, r.stderr)
                self.assertEqual(self.snapshot(), before, (frm, to, extra))
        # Branching into the chain is no loop: 0 -> 2 joins it.
        self.assertEqual(self.publish("0", "2").returncode, 0)
        self.assertEqual(self.check(frm="0").returncode, 0)

    def test_checker_passes_a_good_tree(self):
        self.chain()
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[1], r"^  1 -> 2: ok: packet.zip \(2 entries, \d+ bytes\): signature verified")
        self.assertRegex(lines[2], r"^  2 -> 3: ok: ")
        self.assertEqual(lines[3], "  3: newest (its version.txt names itself)")
        self.assertRegex(lines[4], r"^  server list: ok: .*serverlist.lua: signature verified")
        self.assertEqual(lines[5], "verdict: OK: 1 -> 2 -> 3 (2 steps)")
        self.assertEqual(len(lines), 6)
        self.assertEqual(self.check(frm="2").returncode, 0)
        # No server list in the tree is no fault; a named one that is missing is.
        os.remove(self.path("www", "serverlist.lua"))
        os.remove(self.path("www", "serverlist.lua.sig"))
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("server list: none at", r.stdout)
        r = self.check("--server-list", self.path("www", "serverlist.lua"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("serverlist.lua is missing", r.stdout)

    def unpackable_out_of_order(self):
        # A file entry before its directory's entry: the game's unpacker refuses it.
        pkg = self.path("www", "2", "packet.zip")
        with zipfile.ZipFile(pkg, "w") as z:
            z.writestr("script/news.lua", "return 3\n")
            z.writestr("script/", "")
        self.assertEqual(run("update-sign", "sign", self.key, "2", "3", pkg).returncode, 0)

    def unpackable_reserved(self):
        # Content copied from a device's storage: the updater's own files cannot be installed.
        pkg = self.path("www", "2", "packet.zip")
        with zipfile.ZipFile(pkg, "w") as z:
            z.writestr(".update-journal", "x")
        self.assertEqual(run("update-sign", "sign", self.key, "2", "3", pkg).returncode, 0)

    def test_checker_names_each_broken_step(self):
        other = self.path("other")
        run("update-sign", "keygen", other)
        www = lambda *p: self.path("www", *p)
        cases = [
            ("loop", lambda: open(www("3", "version.txt"), "w").write("1\n"),
             "3 -> 1: BROKEN: loop 1 -> 2 -> 3 -> 1"),
            ("bad signature", lambda: shutil.copy(www("1", "packet.zip.sig"), www("2", "packet.zip.sig")),
             "2 -> 3: BROKEN: %s does not verify for the step 2 -> 3" % www("2", "packet.zip.sig")),
            ("changed package", lambda: open(www("1", "packet.zip"), "ab").write(b"x"),
             "1 -> 2: BROKEN: %s does not verify" % www("1", "packet.zip.sig")),
            ("other key", lambda: run("update-sign", "sign", os.path.join(other, "update.key"), "1", "2",
                                      www("1", "packet.zip")),
             "1 -> 2: BROKEN: %s does not verify" % www("1", "packet.zip.sig")),
            ("missing package", lambda: os.remove(www("1", "packet.zip")),
             "1 -> 2: BROKEN: %s is missing" % www("1", "packet.zip")),
            ("missing signature", lambda: os.remove(www("2", "packet.zip.sig")),
             "2 -> 3: BROKEN: %s is missing" % www("2", "packet.zip.sig")),
            ("malformed signature", lambda: open(www("2", "packet.zip.sig"), "w").write("not hex\n"),
             "2 -> 3: BROKEN: %s is not a signature" % www("2", "packet.zip.sig")),
            ("missing version file", lambda: os.remove(www("3", "version.txt")),
             "3: BROKEN: %s: No such file or directory" % www("3", "version.txt")),
            ("html version file", lambda: open(www("2", "version.txt"), "w").write("<html>3</html>"),
             "2: BROKEN: %s names no version code" % www("2", "version.txt")),
            ("unsigned server list", lambda: os.remove(www("serverlist.lua.sig")),
             "server list: BROKEN: %s is unsigned" % www("serverlist.lua")),
            ("changed server list", lambda: open(www("serverlist.lua"), "a").write("--\n"),
             "server list: BROKEN: %s does not verify" % www("serverlist.lua.sig")),
            ("not unpackable", self.unpackable_out_of_order,
             "2 -> 3: BROKEN: %s: the game cannot unpack it: entry 'script/news.lua': its directory is not "
             "listed before it" % www("2", "packet.zip")),
            ("reserved name", self.unpackable_reserved,
             "2 -> 3: BROKEN: %s: the game cannot unpack it: entry '.update-journal': the name is reserved"
             % www("2", "packet.zip")),
        ]
        for name, breakit, line in cases:
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.chain()
                breakit()
                r = self.check()
                self.assertEqual(r.returncode, 1, (name, r.stdout))
                self.assertIn("\n  " + line, r.stdout, name)
                self.assertEqual(r.stdout.count("BROKEN"), 2, (name, r.stdout))  # the step and the verdict
                self.assertIn("verdict: BROKEN: 1 problem on 1 -> 2", r.stdout, name)

    def test_checker_argument_mistakes_name_the_fault(self):
        self.chain()
        cases = [
            (("check-tree", self.root, self.pub, "1"), 1, "public key %s is a directory" % self.root),
            (("check-tree", self.key, self.root, "1"), 1, "is the secret key, not a public key; checking needs the public one"),
            (("check-tree", self.pub, self.root + "x", "1"), 1, "ROOT %sx: no such directory" % self.root),
            (("check-tree", self.pub, "1", self.root), 1, "ROOT 1: no such directory"),
            (("check-tree", self.path("nokeys", "update.pub"), self.root, "1"), 1, "No such file or directory"),
            (("check-tree", self.pub, self.root), 2, "wrong number of arguments"),
            (("check-tree", self.pub, self.root, "1", "--server-list"), 2, "needs a FILE"),
        ]
        for args, code, text in cases:
            r = run("update-sign", *args)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        r = self.check(frm="7")
        self.assertEqual(r.returncode, 1)
        self.assertIn("7: BROKEN: %s: No such file or directory (is FROM a published version?)"
                      % self.path("www", "7", "version.txt"), r.stdout)

    def test_publish_argument_mistakes_name_the_fault(self):
        cases = [
            ((self.root, "1", "2", self.key, self.path("v2")), "CONTENT_DIR %s is a file, not a directory" % self.key),
            ((self.root, "1", "2", self.path("v22"), self.key), "CONTENT_DIR %s: not a directory (No such file or directory)" % self.path("v22")),
            ((self.root, "1", "2", self.path("v2"), self.keys), "secret key %s is a directory" % self.keys),
            ((self.root, "1", "2", self.path("v2"), self.path("none.key")), "make a key pair with: update-sign keygen"),
            ((self.root, "1", "2", self.path("v2"), self.pub), "is a public key, not a secret key; signing needs the secret one"),
            (("http://127.0.0.1:8000/", "1", "2", self.path("v2"), self.key), "ROOT http://127.0.0.1:8000/ is a URL"),
        ]
        for args, text in cases:
            r = run("update-publish", *args)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        self.assertFalse(os.path.exists(self.root))
        self.assertFalse(os.path.exists("http:"), "a URL made a local directory")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
