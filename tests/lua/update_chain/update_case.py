"""Shared set-up for the hot-update Lua cases (imported by each case's run.py).

A case publishes versions with the real tools, serves them with `python3 -m http.server`
(or, where a case needs a cut-off body or a slow one, a small server of its own), writes
the game's packaged assets (the entry script, the watcher, update.pub, version.txt and a
config module) and runs game-host. The watcher (update_watch.lua) follows getState() and
getProgress() every frame and writes what it saw to a log that the case then checks.
"""
import http.server
import os
import re
import shutil
import socketserver
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FPS = 500


class Failure(Exception):
    pass


class Skip(Exception):
    """The case cannot run here (say, no tmpfs may be mounted); ctest shows it as skipped."""


SKIP_CODE = 77


def check(cond, what):
    if not cond:
        raise Failure(what)


class HttpServer:
    """python3 -m http.server on a free port of 127.0.0.1; its request log is kept."""

    def __init__(self, root):
        self.log_path = os.path.join(os.path.dirname(os.path.abspath(root)), "http-%d.log" % id(self))
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"port (\d+)", line)
        if not m:
            self.close()
            raise Failure("http.server did not start: %r" % line)
        self.port = int(m.group(1))
        self.url = "http://127.0.0.1:%d/" % self.port

    def requests(self):
        self.log.flush()
        with open(self.log_path) as f:
            return re.findall(r'"GET (\S+) HTTP', f.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


class SpecialServer:
    """A threaded server in this process for the cases http.server cannot play: /cut/N
    promises 2N bytes and sends N; under /slow/ every packet.zip is 32 MiB sent at about
    320 KiB/s and other names are the files; under /endless/ a version.txt never ends;
    under /drip/ a version.txt comes one byte every 200 ms, under /crawl/ a packet.zip one
    byte a second; everything else is a file."""

    def __init__(self, root, certfile=None, keyfile=None):
        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=root, **kw)

            def log_message(self, *a):
                pass

            def do_GET(self):
                try:
                    if self.path.startswith("/cut/"):
                        n = int(self.path.split("/")[2].split(".")[0])
                        self.send_response(200)
                        self.send_header("Content-Length", str(2 * n))
                        self.end_headers()
                        self.wfile.write(b"x" * n)
                        self.wfile.flush()
                        self.close_connection = True
                    elif self.path.startswith("/slow/") and self.path.endswith("/packet.zip"):
                        n = 32768
                        self.send_response(200)
                        self.send_header("Content-Length", str(n * 1024))
                        self.end_headers()
                        for _ in range(n // 16):
                            self.wfile.write(b"s" * 16384)
                            self.wfile.flush()
                            time.sleep(0.05)
                    elif self.path.startswith("/endless/") and self.path.endswith("/version.txt"):
                        self.send_response(200)
                        self.end_headers()
                        while True:
                            self.wfile.write(b"1" * 4096)
                    elif ((self.path.startswith("/drip/") and self.path.endswith("/version.txt")) or
                          (self.path.startswith("/crawl/") and self.path.endswith("/packet.zip"))):
                        pause = 0.2 if self.path.endswith(".txt") else 1.0
                        self.send_response(200)
                        if self.path.endswith(".zip"):
                            self.send_header("Content-Length", "100000")
                        self.end_headers()
                        for _ in range(100000):
                            self.wfile.write(b"7")
                            self.wfile.flush()
                            time.sleep(pause)
                    else:
                        for prefix in ("/slow/", "/endless/", "/drip/", "/crawl/"):
                            if self.path.startswith(prefix):
                                self.path = self.path[len(prefix) - 1:]
                        super().do_GET()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.srv = Server(("127.0.0.1", 0), Handler)
        scheme = "http"
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self.srv.socket = ctx.wrap_socket(self.srv.socket, server_side=True)
            scheme = "https"
        self.port = self.srv.server_address[1]
        self.url = "%s://127.0.0.1:%d/" % (scheme, self.port)
        self.thread = threading.Thread(target=self.srv.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


def make_cert(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class Case:
    def __init__(self, game_host, bin_dir, case_dir):
        self.game_host, self.bin_dir, self.case_dir = game_host, bin_dir, os.path.abspath(case_dir)
        self.work = os.path.abspath(os.getcwd())
        self.keys = os.path.join(self.work, "keys")
        shutil.rmtree(self.keys, ignore_errors=True)
        os.makedirs(self.keys)
        self.tool("update-sign", "keygen", self.keys)
        self.key = os.path.join(self.keys, "update.key")
        self.servers = []

    def tool(self, name, *args, expect=0):
        r = subprocess.run([os.path.join(self.bin_dir, name)] + list(args), capture_output=True, text=True)
        check(r.returncode == expect, "%s %s: exit %d, %s" % (name, " ".join(args), r.returncode, r.stderr))
        return r

    def fresh(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def content(self, name, files):
        """A content directory: {relative path: text}; a path ending in '/' is a directory."""
        root = self.fresh(name)
        for rel, text in files.items():
            path = os.path.join(root, rel)
            if rel.endswith("/"):
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def publish(self, root, frm, to, files, server_list=None):
        args = [root, str(frm), str(to), self.content("content-%s-%s" % (frm, to), files), self.key]
        if server_list is not None:
            listfile = os.path.join(self.work, "list-src.lua")
            with open(listfile, "w") as f:
                f.write(server_list)
            args += ["--server-list", listfile]
        self.tool("update-publish", *args)

    def serve(self, root):
        s = HttpServer(root)
        self.servers.append(s)
        return s

    def special(self, root, tls=False):
        cert = key = None
        if tls:
            cert, key = make_cert(self.work)
            self.cert = cert
        s = SpecialServer(root, cert, key)
        self.servers.append(s)
        return s

    def close(self):
        for s in self.servers:
            s.close()
        self.servers = []

    def run(self, name, root, list_url, version="1", writable=None, settle=1.0, requires=None,
            extra=(), pub=True, expect_exit=0, env=None, limits=None, assets_extra=None, capture=False):
        """Runs the game once; returns (log dict, writable dir). `requires` maps a module name
        to the value its require() must return once the run is over (None: must not load);
        `limits` are setLimit() values, `assets_extra` more packaged files {path: text}."""
        cmd, log, writable = self.prepare(name, root, list_url, version, writable, settle, requires, extra, pub,
                                          limits, assets_extra)
        print("case %s:" % name, " ".join(cmd), flush=True)
        r = subprocess.run(cmd, timeout=150, env=dict(os.environ, **(env or {})),
                           stderr=subprocess.PIPE if capture else None, text=True)
        if capture:
            sys.stderr.write(r.stderr)
        check(r.returncode == expect_exit, "%s: game-host exited with %d" % (name, r.returncode))
        return read_log(log, r.stderr if capture else None), writable

    def prepare(self, name, root, list_url, version="1", writable=None, settle=1.0, requires=None,
                extra=(), pub=True, limits=None, assets_extra=None):
        """Writes the assets of one run; returns (game-host command, log path, writable dir)."""
        assets = self.fresh("assets-" + name)
        for sub in ("script",):
            shutil.copytree(os.path.join(self.case_dir, sub), os.path.join(assets, sub), dirs_exist_ok=True)
        shutil.copy(os.path.join(HERE, "script", "update_watch.lua"), os.path.join(assets, "script"))
        if pub:
            shutil.copy(os.path.join(self.keys, "update.pub"), assets)
        if version is not None:
            with open(os.path.join(assets, "version.txt"), "w") as f:
                f.write(version)
        writable = writable or self.fresh("writable-" + name)
        log = os.path.join(self.work, "watch-%s.log" % name)
        if os.path.exists(log):
            os.remove(log)
        lines = ["return {", "  root = %s," % lua_str(root), "  list = %s," % lua_str(list_url),
                 "  log = %s," % lua_str(log), "  settle = %d," % int(settle * FPS), "  requires = {"]
        for mod, value in (requires or {}).items():
            lines.append("    {%s, %s}," % (lua_str(mod), "nil" if value is None else lua_str(value)))
        lines += ["  },", "  limits = {"]
        for k, v in (limits or {}).items():
            lines.append("    %s = %d," % (k, v))
        lines += ["  },", "}"]
        for rel, text in (assets_extra or {}).items():
            path = os.path.join(assets, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        with open(os.path.join(assets, "update_config.lua"), "w") as f:
            f.write("\n".join(lines) + "\n")
        cmd = [self.game_host, "--assets", assets, "--writable", writable, "--fps", str(FPS),
               "--frames", str(120 * FPS), "--strict", "--no-jvm"] + list(extra)
        return cmd, log, writable


def read_log(log, stderr=None):
    """The watcher's log as a dict (and the run's standard error under "stderr")."""
    result = {} if stderr is None else {"stderr": stderr}
    if os.path.exists(log):
        with open(log) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                result[k] = v
    return result


def lua_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def ints(text):
    return [int(x) for x in text.split(",") if x != ""]


def main(body, game_dir=None):
    """Runs body(case) and turns a Failure into exit code 1. `game_dir` is the directory whose
    script/ the runs ship (default: the case's own, the third argument)."""
    game_host, bin_dir, case_dir = sys.argv[1:4]
    case = Case(game_host, bin_dir, game_dir or case_dir)
    try:
        body(case)
    except Failure as e:
        print("FAILED:", e, file=sys.stderr)
        return 1
    except Skip as e:
        print("SKIPPED:", e, file=sys.stderr)
        return SKIP_CODE
    finally:
        case.close()
    print("passed")
    return 0
