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
        for args, code, text in cases:
            r = run("update-publish", *args)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        self.assertFalse(os.path.exists(self.path("srv", "1", "packet.zip")))
        self.assertFalse(os.path.exists(self.path("srv", "1", "version.txt")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
