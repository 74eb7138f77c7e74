#!/usr/bin/env python3
"""After a spray: a registration and a right login still work, and five wrong passwords still
lock the account (loopback only).  lockcheck.py --port P [--host H]"""
import argparse
import random
import struct
import sys

from attack import LOOPBACK, WsReader, connect, request_auth, ws_frame, ws_handshake


def auth(host, port, user, password, register=False):
    s = connect(host, port, timeout=30)
    reader = WsReader(ws_handshake(s, host, port))
    sent = False
    while True:
        for opcode, msg in reader.messages():
            if opcode != 2 or not msg:
                continue
            if msg[0] == 0xFF and not sent:
                # The handshake goes back unchanged before any call.
                s.sendall(ws_frame(msg) + ws_frame(request_auth(user, password, register)))
                sent = True
            elif msg[0] == 7:
                ok = msg[1] == 1
                n = struct.unpack("<H", msg[2:4])[0]
                s.close()
                return ok, msg[4:4 + n].decode(errors="replace")
            elif msg[0] == 10:
                s.close()
                return False, "login_rejected"
        data = s.recv(65536)
        if not data:
            return False, "closed"
        reader.feed(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    a = p.parse_args()
    if a.host not in LOOPBACK:
        sys.exit("loopback addresses only")
    user = f"kilit{random.randrange(10**6)}"
    good = "dogru-sifre-1"
    steps = [("register", auth(a.host, a.port, user, good, True)), ("right login", auth(a.host, a.port, user, good))]
    for i in range(5):
        steps.append((f"wrong {i + 1}", auth(a.host, a.port, user, "yanlis-sifre")))
    steps.append(("right after five wrong", auth(a.host, a.port, user, good)))
    for what, (ok, message) in steps:
        print(f"{what}: {'ok' if ok else 'refused'} {message}")
    held = steps[0][1][0] and steps[1][1][0] and not steps[-1][1][0] and "Çok fazla" in steps[-1][1][1]
    print("logins and lock-out: " + ("held" if held else "FAILED"))


if __name__ == "__main__":
    main()
