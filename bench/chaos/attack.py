#!/usr/bin/env python3
"""Misbehaving clients for the chaos suite (loopback only).

  attack.py tiny    --port P [--host H] --connections N --seconds S [--reconnect]
      WebSocket connections that never log in and send 1-8-byte messages as fast as they can
      (with --reconnect, each one the server closes is replaced at once).
  attack.py garbage --port P [--host H] --connections N --seconds S
      TCP connections that send random bytes without any WebSocket handshake.
  attack.py silent  --port P [--host H] --connections N --seconds S
      TCP connections that connect and then say nothing.
  attack.py spray   --port P [--host H] --count N --rate R [--connections C]
      Wrong-password logins over distinct unregistered names, R a second, one per connection.

Every mode prints one line of what it saw: how many connections the server closed, answers.
"""
import argparse
import base64
import os
import random
import selectors
import socket
import struct
import sys
import time

LOOPBACK = {"127.0.0.1", "::1"}


def connect(host, port, timeout=5.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((host, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ws_handshake(s, host, port):
    key = base64.b64encode(os.urandom(16)).decode()
    h = f"[{host}]" if ":" in host else host
    s.sendall((f"GET / HTTP/1.1\r\nHost: {h}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise ConnectionError("handshake refused")
    return rest


def ws_frame(payload, opcode=2):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


class WsReader:
    """Server-to-client messages (never masked) out of a byte stream."""

    def __init__(self, initial=b""):
        self.buf = initial

    def feed(self, data):
        self.buf += data

    def messages(self):
        out = []
        while len(self.buf) >= 2:
            b0, b1 = self.buf[0], self.buf[1]
            n = b1 & 0x7F
            at = 2
            if n == 126:
                if len(self.buf) < 4:
                    break
                n = struct.unpack("!H", self.buf[2:4])[0]
                at = 4
            elif n == 127:
                if len(self.buf) < 10:
                    break
                n = struct.unpack("!Q", self.buf[2:10])[0]
                at = 10
            if len(self.buf) < at + n:
                break
            out.append((b0 & 0x0F, self.buf[at:at + n]))
            self.buf = self.buf[at + n:]
        return out


def text(s):
    b = s.encode()
    return struct.pack("<H", len(b)) + b


def request_auth(user, password, register=False, protocol=4):
    return bytes([0]) + text(user) + text(password) + struct.pack("<q", protocol) + bytes([1 if register else 0])


def flood(args, handshake):
    """tiny and garbage: many connections, each writing as fast as the kernel takes it. With
    --reconnect one that the server closes is replaced at once, so the pressure never stops."""
    sel = selectors.DefaultSelector()

    def open_one():
        try:
            s = connect(args.host, args.port)
            if handshake:
                ws_handshake(s, args.host, args.port)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            return True
        except OSError:
            return False

    # Pre-built bursts: 4,096 messages of 1-8 bytes (or 64 KB of raw bytes) per write.
    if handshake:
        frames = [ws_frame(os.urandom(random.randint(1, 8))) for _ in range(4096)]
        burst = b"".join(frames)
        per_byte = len(frames) / len(burst)
    else:
        burst = os.urandom(65536)
        per_byte = 1.0
    opened = sum(open_one() for _ in range(args.connections))
    failed_opens = args.connections - opened
    sent = 0.0
    closed = 0
    first_close = None
    start = time.monotonic()
    end = start + args.seconds
    while time.monotonic() < end:
        for key, events in sel.select(timeout=0.1):
            s = key.fileobj
            gone = False
            if events & selectors.EVENT_READ:
                try:
                    gone = not s.recv(65536)
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
            if not gone and events & selectors.EVENT_WRITE:
                try:
                    sent += s.send(burst) * per_byte
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
            if gone:
                sel.unregister(s)
                s.close()
                closed += 1
                first_close = first_close or time.monotonic() - start
                if not args.reconnect:
                    continue
                if open_one():
                    opened += 1
                else:
                    failed_opens += 1
        if not sel.get_map():
            time.sleep(0.05)
    what = "messages" if handshake else "bytes"
    fc = f"{first_close:.2f} s" if first_close is not None else "never"
    span = time.monotonic() - start
    print(f"{args.mode}: {args.connections} at a time, {opened} opened ({failed_opens} refused), about {sent:.0f} {what} "
          f"written ({sent / span:.0f}/s), {closed} closed by the server (first after {fc}), {span:.1f} s")
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def silent(args):
    conns = []
    failed = 0
    for _ in range(args.connections):
        try:
            conns.append(connect(args.host, args.port))
        except OSError:
            failed += 1
    time.sleep(args.seconds)
    alive = 0
    for s in conns:
        s.setblocking(False)
        try:
            alive += 1 if s.recv(1) else 0
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    print(f"silent: {len(conns)} connected ({failed} failed), {alive} still open after {args.seconds} s")


def spray(args):
    """One wrong-password login per connection at a fixed rate, many connections at once."""
    sel = selectors.DefaultSelector()
    answers = {}
    started = 0
    done = 0
    errors = 0
    interval = 1.0 / args.rate
    start = time.monotonic()
    next_at = start
    seed = random.randrange(1 << 30)
    latencies = []
    while done + errors < args.count:
        now = time.monotonic()
        while started < args.count and now >= next_at and len(sel.get_map()) < args.connections:
            next_at += interval
            try:
                s = connect(args.host, args.port)
                rest = ws_handshake(s, args.host, args.port)
                s.setblocking(False)
                state = {"reader": WsReader(rest), "sent": False, "t": time.monotonic(),
                         "name": f"sp{seed % 100000}x{started}"[:16]}
                sel.register(s, selectors.EVENT_READ, state)
                started += 1
            except OSError:
                errors += 1
                started += 1
        for key, _ in sel.select(timeout=0.005):
            s, state = key.fileobj, key.data
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                errors += 1
                continue
            state["reader"].feed(data)
            for opcode, msg in state["reader"].messages():
                if opcode != 2 or not msg:
                    continue
                if msg[0] == 0xFF and not state["sent"]:
                    s.setblocking(True)
                    # The handshake goes back unchanged before any call.
                    s.sendall(ws_frame(msg) + ws_frame(request_auth(state["name"], "yanlis-sifre-1")))
                    s.setblocking(False)
                    state["sent"] = True
                elif msg[0] == 7:  # auth_result: ok, message
                    n = struct.unpack("<H", msg[2:4])[0]
                    answer = msg[4:4 + n].decode(errors="replace")
                    answers[answer] = answers.get(answer, 0) + 1
                    latencies.append(time.monotonic() - state["t"])
                    sel.unregister(s)
                    s.close()
                    done += 1
                    break
        # Connections that get no answer in 30 s count as errors.
        for key in list(sel.get_map().values()):
            if time.monotonic() - key.data["t"] > 30:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                errors += 1
    span = time.monotonic() - start
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1000 if latencies else 0
    p99 = latencies[int(len(latencies) * 0.99)] * 1000 if latencies else 0
    print(f"spray: {done} answered, {errors} without answer, in {span:.1f} s ({done / span:.0f}/s); "
          f"answer time p50 {p50:.0f} ms, p99 {p99:.0f} ms")
    for answer, n in sorted(answers.items(), key=lambda a: -a[1]):
        print(f"  {n:6d}  {answer}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["tiny", "garbage", "silent", "spray"])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--connections", type=int, default=4)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--count", type=int, default=30000)
    p.add_argument("--rate", type=float, default=600)
    p.add_argument("--reconnect", action="store_true")
    args = p.parse_args()
    if args.host not in LOOPBACK:
        sys.exit("loopback addresses only (127.0.0.1, ::1)")
    if args.mode == "tiny":
        flood(args, True)
    elif args.mode == "garbage":
        flood(args, False)
    elif args.mode == "silent":
        silent(args)
    else:
        if args.connections == 4:
            args.connections = 256
        spray(args)


if __name__ == "__main__":
    main()
