#!/usr/bin/env python3
"""Puts a fresh dbsrv under idle and hostile connections and checks that it
holds: scripts/dbsrv-hostile.py BUILD_DIR [--idle N] [--hostile N]
(defaults 2000 and 64). Not run in CI: it takes a minute or so.

1. N idle sockets from 127.0.0.1 that never send a byte; a client from
   127.0.0.2 must still be served (the per-address cap).
2. N hostile connections: half send a 64 MiB message but for its last
   byte, half ask for a 48 MiB read and never read the reply. Meanwhile a
   client from 127.0.0.2 must be served, and dbsrv's peak memory (VmHWM)
   must stay under the buffer budget plus what it holds when idle.

The exit status is the number of failed checks.
"""
import argparse
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time

MASK = 0xFFFFFFFF
CMD_SIZE, CMD_READ, CMD_WRITE, CMD_CREATE_MODE, CMD_OPEN_MODE = 5, 3, 10, 25, 23
MAX_MESSAGE = 64 << 20
DEFAULT_KEY = 0x5A7D1B93


def next_token(state, key):
    """The token of the next message; state is [seed, counter]."""
    state[0] = (state[0] * 1664525 + 1013904223) & MASK
    x = state[0] ^ key ^ ((state[1] * 0x9E3779B9) & MASK)
    state[1] += 1
    x ^= x >> 16
    x = (x * 0x85EBCA6B) & MASK
    x ^= x >> 13
    x = (x * 0xC2B2AE35) & MASK
    x ^= x >> 16
    return x


class Client:
    def __init__(self, port, key, source="127.0.0.1", rcvbuf=0):
        self.key = key
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.state = None

    def handshake(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            seed = self.read(4)
        except OSError:
            return False
        if seed is None:
            return False
        self.state = [struct.unpack("<I", seed)[0], 1]
        return True

    def message(self, command, payload=b"", length=None):
        length = 12 + len(payload) if length is None else length
        token = next_token(self.state, self.key)
        return struct.pack("<III", length, token, command & MASK) + payload

    def read(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                return None
            data += part
        return data

    def word(self):
        data = self.read(4)
        return None if data is None else struct.unpack("<i", data)[0]

    def close(self):
        self.sock.close()


def counted(text):
    raw = text.encode()
    return struct.pack("<i", len(raw)) + raw


def served(port, key):
    """A client from 127.0.0.2 gets a seed and an answer."""
    try:
        c = Client(port, key, "127.0.0.2")
        ok = c.handshake(10.0)
        if ok:
            c.sock.sendall(c.message(CMD_SIZE))
            ok = c.word() == -1
        c.close()
        return ok
    except OSError:
        return False


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--hostile", type=int, default=64)
    parser.add_argument("--budget-mib", type=int, default=256)
    args = parser.parse_args()
    dbsrv = os.path.join(args.build, "server", "dbsrv")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.idle + args.hostile + 100:
        sys.exit(f"the descriptor limit ({hard}) is too low for {args.idle} sockets")

    failures = 0

    def check(ok, what):
        nonlocal failures
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        failures += 0 if ok else 1

    key = DEFAULT_KEY
    with tempfile.TemporaryDirectory() as root:
        server = subprocess.Popen(
            [dbsrv, "--root", root, "--port", "0", "--client-key", hex(key),
             "--buffer-budget-mib", str(args.budget_mib), "--message-ms", "5000"],
            stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[-1])
            # The file the hostile reads ask for.
            c = Client(port, key)
            c.handshake()
            c.sock.sendall(c.message(CMD_CREATE_MODE, struct.pack("<ii", 0, 0) + counted("big.dat")))
            c.word()
            block = b"\x5a" * (16 << 20)
            for _ in range(3):
                c.sock.sendall(c.message(CMD_WRITE, struct.pack("<i", len(block)) + block))
                c.word()
            c.close()
            time.sleep(0.5)
            idle_peak = peak_kib(server.pid)

            idle = []
            for _ in range(args.idle):
                try:
                    idle.append(Client(port, key))
                except OSError:
                    break
            check(len(idle) == args.idle, f"{len(idle)} idle sockets from 127.0.0.1")
            check(served(port, key), "a client from 127.0.0.2 is served beside them")
            for c in idle:
                c.close()

            hostile = []
            for i in range(args.hostile):
                c = Client(port, key, "127.0.0.3" if i % 2 else "127.0.0.4", rcvbuf=4096)
                if not c.handshake():
                    c.close()
                    continue
                c.sock.setblocking(False)
                try:
                    if i % 2:
                        c.sock.send(c.message(CMD_WRITE, b"\0" * 65536, MAX_MESSAGE))
                    else:
                        c.sock.setblocking(True)
                        c.sock.sendall(c.message(CMD_OPEN_MODE, struct.pack("<i", 2) + counted("big.dat")))
                        c.word()
                        c.sock.sendall(c.message(CMD_READ, struct.pack("<i", 48 << 20)))
                except OSError:
                    pass
                hostile.append(c)
            check(served(port, key), f"a client is served beside {len(hostile)} hostile connections")
            time.sleep(2)
            grown = peak_kib(server.pid) - idle_peak
            check(grown <= args.budget_mib * 1024,
                  f"dbsrv grew by {grown // 1024} MiB at its peak (budget {args.budget_mib} MiB)")
            for c in hostile:
                c.close()
        finally:
            server.terminate()
            server.wait()
    return failures


if __name__ == "__main__":
    sys.exit(main())
