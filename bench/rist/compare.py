#!/usr/bin/env python3
"""Recovery of lost packets, rtpts against librist's ristreceiver and GStreamer's ristsrc.

One sender (librist's ristsender, Simple Profile) feeds each receiver in turn through the same
seeded loopback relay: the k-th first sending of the stream is lost in every receiver's run
alike (independent loss, or Gilbert-Elliott bursts), retransmissions and RTCP lose at the same
rate by generators of their own, and each direction adds half the round trip. For each cell it
prints, per receiver: residual loss (packets never put out), NACKed numbers, retransmitted bytes
as a share of media bytes, and the latency from the sender's input to the receiver's output
(p50, p99).

Usage: python3 bench/rist/compare.py [--rtpts build/tools/rtpts] [--packets 3000]
                                     [--buffer 500] [--seed 1] [--quick]
Loopback only; every loop is bounded by packet counts and deadlines.
"""
import argparse
import heapq
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TS = 188
PAYLOAD = 7 * TS


def payload_for(index):
    """Seven TS packets on PID 0x100 whose first bytes carry the datagram's index."""
    out = bytearray()
    for k in range(7):
        head = bytes([0x47, 0x01, 0x00, 0x10 | ((index * 7 + k) & 0x0F)])
        body = struct.pack(">QB", index, k) + bytes([(index + k) & 0xFF]) * (TS - 4 - 9)
        out += head + body
    return bytes(out)


def index_of(chunk):
    return struct.unpack(">Q", chunk[4:12])[0]


def free_even_port():
    for _ in range(200):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("127.0.0.1", 0))
        port = a.getsockname()[1]
        if port % 2:
            a.close()
            continue
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            b.bind(("127.0.0.1", port + 1))
        except OSError:
            a.close()
            continue
        a.close()
        b.close()
        return port
    raise RuntimeError("no free even port pair")


class Loss:
    """Independent loss at `rate`, or Gilbert-Elliott bursts with the same mean loss."""

    def __init__(self, rate, bursty, seed):
        self.rate, self.bursty, self.rng, self.bad = rate, bursty, random.Random(seed), False

    def drop(self):
        if not self.bursty:
            return self.rng.random() < self.rate
        # Bursts of 4 on average: leave the bad state with p 0.25, lose everything in it.
        p_bad = 0.25 * self.rate / max(1e-9, 1 - self.rate)
        self.bad = (self.rng.random() >= 0.25) if self.bad else (self.rng.random() < p_bad)
        return self.bad


class Relay:
    """Sender <-> relay pair (P, P+1) <-> receiver's pair (Q, Q+1), seeded, delayed, bounded."""

    def __init__(self, receiver_port, rate, bursty, one_way_ms, seed, deadline):
        self.q = receiver_port
        port = free_even_port()
        self.front = [self._bind(port), self._bind(port + 1)]
        self.port = port
        self.back = [self._bind(0), self._bind(0)]
        self.sender = [None, None]
        self.delay = one_way_ms / 1000.0
        self.originals = Loss(rate, bursty, seed)        # k-th first sending, same in every run
        self.others = Loss(rate, bursty, seed + 1000)    # retransmissions
        self.rtcp = [Loss(rate, bursty, seed + 2000), Loss(rate, bursty, seed + 3000)]
        self.deadline = deadline
        self.media_bytes = self.rtx_bytes = 0
        self.asked = 0
        self.stop = False
        self.heap, self.order = [], 0
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        s.bind(("127.0.0.1", port))
        return s

    def count_nacks(self, d):
        at = 0
        while at + 4 <= len(d):
            length = 4 * (1 + struct.unpack(">H", d[at + 2:at + 4])[0])
            if at + length > len(d):
                return
            pt, low = d[at + 1], d[at] & 0x1F
            if pt == 204 and low == 0 and d[at + 8:at + 12] == b"RIST":
                for k in range(at + 12, at + length - 3, 4):
                    self.asked += 1 + struct.unpack(">H", d[k + 2:k + 4])[0]
            elif pt == 205 and low == 1:
                for k in range(at + 12, at + length - 3, 4):
                    self.asked += 1 + bin(struct.unpack(">H", d[k + 2:k + 4])[0]).count("1")
            at += length

    def loop(self):
        socks = self.front + self.back
        while not self.stop and time.monotonic() < self.deadline:
            now = time.monotonic()
            while self.heap and self.heap[0][0] <= now:
                _, _, sock, data, to = heapq.heappop(self.heap)
                sock.sendto(data, to)
            wait = 0.005 if not self.heap else max(0.0, min(0.005, self.heap[0][0] - now))
            ready, _, _ = select.select(socks, [], [], wait)
            for s in ready:
                data, addr = s.recvfrom(65536)
                now = time.monotonic()
                if s in self.front:
                    i = self.front.index(s)
                    self.sender[i] = addr
                    lost = self.rtcp[0].drop() if i else self.media(data)
                    out, to = self.back[i], ("127.0.0.1", self.q + i)
                else:
                    i = self.back.index(s)
                    if i == 1:
                        self.count_nacks(data)
                    lost = self.rtcp[1].drop() if i else False
                    out, to = self.front[i], self.sender[i]
                if not lost and to is not None:
                    self.order += 1
                    heapq.heappush(self.heap, (now + self.delay, self.order, out, data, to))

    def media(self, d):
        if len(d) < 12:
            return False
        if d[11] & 1:
            self.rtx_bytes += len(d) - 12
            return self.others.drop()
        self.media_bytes += len(d) - 12
        return self.originals.drop()


def receiver_command(kind, port, out_port, buffer_ms, rtpts, duration):
    if kind == "rtpts":
        return [rtpts, "recv", "--rist", "--buffer", str(buffer_ms), "-p", str(port), "-o", "-",
                "--duration", str(duration), "-q"]
    if kind == "ristreceiver":
        return ["ristreceiver", "-i", "rist://@127.0.0.1:%d" % port, "-o",
                "udp://127.0.0.1:%d" % out_port, "-p", "0", "-b", str(buffer_ms), "-S", "0"]
    return ["gst-launch-1.0", "-q", "ristsrc", "address=127.0.0.1", "port=%d" % port,
            "receiver-buffer=%d" % buffer_ms, "!", "rtpmp2tdepay", "!", "udpsink",
            "host=127.0.0.1", "port=%d" % out_port, "sync=false"]


def run_cell(kind, args, rate, bursty, rtt_ms):
    duration = args.packets / args.pps + 4
    port = free_even_port()
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    out.bind(("127.0.0.1", 0))
    got = {}
    stop = time.monotonic() + duration + 10
    errors = tempfile.TemporaryFile()
    rx = subprocess.Popen(receiver_command(kind, port, out.getsockname()[1], args.buffer,
                                           args.rtpts, int(duration)),
                          stdout=subprocess.PIPE if kind == "rtpts" else subprocess.DEVNULL,
                          stderr=errors)

    def read_stdout():
        pending = b""
        while time.monotonic() < stop:
            block = rx.stdout.read1(65536) if rx.stdout else b""
            if not block:
                return
            now = time.monotonic()
            pending += block
            while len(pending) >= PAYLOAD:
                got.setdefault(index_of(pending[:PAYLOAD]), now)
                pending = pending[PAYLOAD:]

    def read_udp():
        while time.monotonic() < stop:
            r, _, _ = select.select([out], [], [], 0.2)
            if not r:
                if rx.poll() is not None:
                    return
                continue
            d = out.recv(65536)
            now = time.monotonic()
            for k in range(0, len(d) - PAYLOAD + 1, PAYLOAD):
                got.setdefault(index_of(d[k:k + PAYLOAD]), now)

    reader = threading.Thread(target=read_stdout if kind == "rtpts" else read_udp, daemon=True)
    reader.start()
    time.sleep(0.5)  # the receiver binds; no test, a benchmark's start-up
    relay = Relay(port, rate, bursty, rtt_ms / 2.0, args.seed, stop)
    input_port = free_even_port()
    tx = subprocess.Popen(["ristsender", "-i", "udp://@127.0.0.1:%d" % input_port, "-o",
                           "rist://127.0.0.1:%d" % relay.port, "-p", "0", "-b", "1000", "-S",
                           "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    feed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent_at = {}
    start = time.monotonic()
    for i in range(args.packets):
        due = start + i / args.pps
        while time.monotonic() < due:
            time.sleep(max(0.0, min(0.001, due - time.monotonic())))
        sent_at[i] = time.monotonic()
        feed.sendto(payload_for(i), ("127.0.0.1", input_port))
    time.sleep(max(2.0, 3 * args.buffer / 1000.0))
    tx.terminate()
    tx.wait(timeout=10)
    rx.terminate()
    try:
        rx.wait(timeout=10)
    except subprocess.TimeoutExpired:
        rx.kill()
        rx.wait()
    reader.join(timeout=5)
    relay.stop = True
    relay.thread.join(timeout=5)
    if not got:
        # A receiver that put out nothing says why (a port taken, a crash): the row shows it.
        errors.seek(0)
        lines = errors.read().decode(errors="replace").strip().splitlines()
        print("# %s put out nothing (exit %s): %s" % (kind, rx.returncode,
                                                     lines[-1] if lines else "no message"),
              flush=True)
    errors.close()
    # The first and last 2 % are left out: start-up (before the sender's first RTCP) and the
    # tail, where a loss has no later packet to show it.
    edge = max(1, args.packets // 50)
    judged = range(edge, args.packets - edge)
    missing = sum(1 for i in judged if i not in got)
    lat = sorted((got[i] - sent_at[i]) * 1000.0 for i in judged if i in got)
    pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
    share = relay.rtx_bytes / relay.media_bytes if relay.media_bytes else float("nan")
    return missing, len(judged), relay.asked, share, pct(0.5), pct(0.99)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rtpts", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                    "build", "tools", "rtpts"))
    ap.add_argument("--packets", type=int, default=3000)
    ap.add_argument("--pps", type=float, default=1000.0)
    ap.add_argument("--buffer", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--quick", action="store_true", help="5 %% random loss, 40 ms round trip only")
    args = ap.parse_args()
    kinds = ["rtpts"]
    if shutil.which("ristreceiver") and shutil.which("ristsender"):
        kinds.append("ristreceiver")
    if shutil.which("gst-launch-1.0"):
        kinds.append("ristsrc")
    if not shutil.which("ristsender"):
        sys.exit("ristsender (rist-tools) is needed as the sender")
    cells = [(0.05, False, 40)] if args.quick else [
        (rate, bursty, rtt) for rtt in (20, 80) for bursty in (False, True)
        for rate in (0.005, 0.02, 0.05, 0.10)]
    print("# %d packets at %d/s, --buffer %d ms, seed %d; residual = never put out (of the "
          "middle 96 %%), nacked = numbers requested, rtx = retransmitted / media bytes, "
          "latency = sender input to receiver output" % (args.packets, args.pps, args.buffer,
                                                         args.seed))
    print("| loss | model | rtt ms | receiver | residual | nacked | rtx share | p50 ms | p99 ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    for rate, bursty, rtt in cells:
        for kind in kinds:
            missing, judged, asked, share, p50, p99 = run_cell(kind, args, rate, bursty, rtt)
            print("| %.1f %% | %s | %d | %s | %d (%.3f %%) | %d | %.3f | %.1f | %.1f |" % (
                rate * 100, "bursty" if bursty else "random", rtt, kind, missing,
                100.0 * missing / judged, asked, share, p50, p99), flush=True)


if __name__ == "__main__":
    main()
