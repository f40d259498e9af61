#!/usr/bin/env python3
"""NetMgr against a raw socket server that writes exactly the bytes each step needs: a
handshake in two pieces, two messages (and a sync probe) in one segment, a message cut in
two, malformed bytes, nesting past the reader's limit, and a server that closes."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net_events"))
from net_case import CONST, RawServer, check, main, server_packet, sync_record, w_item  # noqa: E402
import struct  # noqa: E402


def nested(depth):
    v = [depth]
    for d in range(depth - 1, 0, -1):
        v = [d, v]
    return v


def expect_step(peer, n):
    msg = peer.read_message()
    check(msg == {b"step": n}, "step %d: got %r" % (n, msg))


def script(n, peer):
    hs = peer.read_exact(81)
    check(struct.unpack_from("<I", hs, 0)[0] == CONST, "client handshake constant")
    if n == 1:
        pkt = server_packet()
        peer.send(pkt[:40])
        time.sleep(0.2)
        peer.send(pkt[40:])
        expect_step(peer, 1)
        peer.send(w_item({"seq": 1}) + sync_record() + w_item({"seq": 2, "s": b"ab\0cd", "l": [], 5: 1.5}))
        expect_step(peer, 2)
        cut = w_item({"seq": 3, "text": "split in two"})
        peer.send(cut[:10])
        time.sleep(0.2)
        peer.send(cut[10:])
        expect_step(peer, 3)
        peer.send(b"\x09garbage")
        time.sleep(0.3)
    elif n == 2:
        peer.send(server_packet())
        expect_step(peer, 4)
        peer.send(w_item({"seq": 4}))
        time.sleep(0.1)
    elif n == 3:
        peer.send(server_packet())
        expect_step(peer, 5)
        peer.send(w_item(nested(11)))  # one level more than a reader takes
        time.sleep(0.3)
    elif n == 4:
        peer.send(server_packet())
        expect_step(peer, 6)
        peer.send(w_item(nested(10)))
        expect_step(peer, 7)


def body(case):
    srv = RawServer(script)
    try:
        rc, log = case.run({"port": srv.port})
    finally:
        srv.close()
    check(rc == 0, "game-host exited with %d" % rc)
    check(srv.done == [1, 2, 3, 4], "connections served: %s" % srv.done)
    check(log.count("!!Error occurs in codec!!") == 2, "two codec errors logged")


if __name__ == "__main__":
    sys.exit(main(body))
