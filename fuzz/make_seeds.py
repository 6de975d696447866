#!/usr/bin/env python3
"""Writes the committed seed corpora: small, valid inputs for each fuzz target.

Run from anywhere: python3 fuzz/make_seeds.py. Regression inputs found by fuzzing are added to
the same directories by hand (named regress-*) and are left alone here.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def rtp(seq, payload, *, pt=33, ssrc=0x11223344, csrcs=0, ext_words=None, pad=0, version=2):
    b0 = (version << 6) | (0x20 if pad else 0) | (0x10 if ext_words is not None else 0) | csrcs
    d = struct.pack(">BBHII", b0, pt, seq & 0xFFFF, (seq * 3000) & 0xFFFFFFFF, ssrc)
    d += b"\xcc" * (4 * csrcs)
    if ext_words is not None:
        d += struct.pack(">HH", 0xBEDE, ext_words) + b"\xee" * (4 * ext_words)
    d += payload
    if pad:
        d += b"\x00" * (pad - 1) + bytes([pad])
    return d


def ts_payload(seq, packets=7):
    out = b""
    for i in range(packets):
        out += b"\x47" + bytes([(seq + i + k) & 0xFF for k in range(187)])
    return out


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def header_seeds():
    t = "fuzz_rtp_header"
    write(t, "minimal", rtp(1, b""))
    write(t, "full-1328", rtp(2, ts_payload(2)))
    write(t, "padding", rtp(3, b"\x47" * 188, pad=4))
    write(t, "csrc15", rtp(4, b"\x47" * 16, csrcs=15))
    write(t, "extension", rtp(5, b"\x47" * 8, ext_words=2))
    write(t, "ext-csrc-pad", rtp(6, b"\x47" * 8, csrcs=2, ext_words=1, pad=3))
    write(t, "version1", rtp(7, b"\x47" * 8, version=1))
    write(t, "short-11", rtp(8, b"")[:11])


# Operation bytes of fuzz_rtp_admission (see its switch): raw datagram, synthesized datagram
# (relative sequence step), synthesized with an absolute sequence number, read, flush.
RAW, SYN, SYN_ABS, READ, FLUSH = 0, 2, 5, 6, 7


def admission_seeds():
    t = "fuzz_rtp_admission"

    def syn(step, flags=0, units=219):  # 219 * 6 = 1314 bytes of payload
        return bytes([SYN, step & 0xFF, flags, units])

    def read(kind, a=0, b=0):
        return bytes([READ, kind]) + struct.pack(">HH", a, b)

    def raw(datagram):
        return bytes([RAW]) + struct.pack(">H", len(datagram)) + datagram

    in_order = bytes([5]) + b"".join(syn(0) + read(1) for _ in range(12))
    write(t, "in-order-13160", in_order)
    swapped = bytes([3]) + b"".join(syn(1) + syn(-1 & 0xFF) + read(0, 7, 900) for _ in range(8))
    write(t, "swapped-pairs-3000", swapped)
    lossy = bytes([4]) + syn(0) + syn(2) + b"".join(syn(0) for _ in range(22)) + read(1) + bytes([FLUSH])
    write(t, "gap-then-burst-4096", lossy)
    mixed = (bytes([0]) + syn(0, units=1) + syn(0, flags=0x01) + syn(0, flags=0x06) +
             syn(0, flags=0x08 | 0x10 | 0x40, units=2) + raw(rtp(9, ts_payload(9))) +
             raw(b"\x80\x21\x00") + read(2, 5, 5) + read(3, 2, 0) + syn(0, units=255))
    write(t, "mixed-tiny-ring", mixed)
    wrap = bytes([2]) + bytes([SYN_ABS, 0xFF, 0xFE, 0, 219]) + syn(0) + syn(0) + syn(0) + read(1)
    write(t, "wrap-1316", wrap)


def direct_seeds():
    t = "fuzz_rtp_direct"
    # Ops: low two bits choose the count (0 none, 1 full, 2 short (+u16), 3 any (+u32));
    # 0x10 reads the held range before the commit, 0x20 reads a piece after it (+u16 +u16).
    full = bytes([5]) + b"".join(bytes([0x31, 0, 0, 0, 0]) for _ in range(8))
    write(t, "full-commits-3000", full)
    short = bytes([7]) + b"".join(bytes([0x32, 0x02, 0x00, 0, 3, 0, 200]) for _ in range(12))
    write(t, "short-commits-13160", short)
    odd = bytes([4]) + bytes([0x33, 0, 0, 0x10, 0]) + bytes([0x30]) + bytes([0x31, 0x00, 0x01, 0x00, 0x02]) * 4
    write(t, "oversize-and-zero-2632", odd)
    write(t, "unallocated", bytes([0, 0x31, 0x30, 0x33, 1, 2, 3, 4]))
    write(t, "small-ring", bytes([1, 0x31, 0x31]))


def tcp_seeds():
    t = "fuzz_tcp_records"
    # Config byte: bit 0 framing (1: 16-bit length prefix), bits 1-2 capacity (0: 1328),
    # bits 3-5 scale of the piece lengths. Then pieces: a length byte, that many bytes times scale.
    stream = rtp(1, ts_payload(1)) + rtp(2, ts_payload(2)) + rtp(3, b"\x47" * 188)
    def pieces(data, sizes, scale):
        out, pos = b"", 0
        for n in sizes:
            chunk = data[pos:pos + n * scale]
            out += bytes([n]) + chunk
            pos += n * scale
        return out
    write(t, "unframed-even", bytes([7 << 3]) + pieces(stream, [166] * 5, 8))
    write(t, "unframed-bytewise", bytes([0]) + pieces(stream[:1400], [1] * 1400, 1))
    framed = b"".join(struct.pack(">H", len(p)) + p for p in
                      [rtp(4, ts_payload(4)), b"", rtp(5, b"\x47" * 188), b"\x00" * 1500])
    write(t, "framed-mixed", bytes([1 | (3 << 3)]) + pieces(framed, [100, 3, 250, 77, 200, 255], 4))
    write(t, "framed-small-cap", bytes([1 | (2 << 1)]) + pieces(framed[:600], [7] * 80, 1))


def port_seeds():
    t = "fuzz_stream_port_host"
    # Ops: 0 Seek (offset form, value, whence), 1/2 Read (form, u16 size), 3 size queries,
    # 4 constant queries, 5 constant operations. A demuxer's loop, then a few odd calls.
    demux = b""
    for k in range(6):
        demux += bytes([0, 0]) + struct.pack(">H", k * 1316) + bytes([0])  # seek to k * 1316
        demux += bytes([1, 0]) + struct.pack(">H", 1316) + bytes([3])
    write(t, "demuxer-loop", demux)
    odd = (bytes([0, 3, 1, 0, 0]) +        # Seek to the lowest offset
           bytes([1, 0, 0, 0]) +           # read 0 bytes there
           bytes([1, 1, 0, 10]) +          # a negative size
           bytes([1, 6, 0, 10]) +          # a null buffer
           bytes([0, 0, 0, 0, 2]) +        # 1000 bytes before the end
           bytes([1, 0, 0x03, 0xE8]) +     # read exactly to the end
           bytes([3, 4]) + bytes([5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 9, 1]))
    write(t, "odd-calls", odd)


def rtcp_seeds():
    t = "fuzz_rtcp"
    cname = b"vm@127.0.0.1:6001"
    rr = bytes.fromhex("80c90001") + struct.pack(">I", 0x3B61B61E)
    sdes = bytes.fromhex("81ca0006") + struct.pack(">I", 0x3B61B61E) + bytes([1, len(cname)]) + cname + b"\0"
    nack = bytes.fromhex("80cc0003") + struct.pack(">I", 0x3B61B61E) + b"RIST" + struct.pack(">HH", 40, 2)
    write(t, "rr-sdes-range-nack", rr + sdes + nack)
    sr = bytes.fromhex("80c80006") + struct.pack(">IQIII", 0xB56BE42E, 0xEED8AE931079A283, 0x8C553325, 117, 0x2494C)
    write(t, "sr-sdes", sr + bytes.fromhex("81ca000300000001" "0102766d00000000"))
    block = struct.pack(">IBBHIIII", 0xB56BE42E, 4, 0, 4, 0x7E32, 2, 0xAE931079, 0xA054)
    generic = bytes.fromhex("81cd0005") + struct.pack(">II", 1, 0xB56BE42E) + bytes.fromhex("7d6000007d7400037db00000")
    write(t, "rr-block-generic-nack", bytes.fromhex("81c90007") + struct.pack(">I", 1) + block + generic)
    write(t, "bye-app-padded", bytes.fromhex("81cb0001") + struct.pack(">I", 5) + bytes.fromhex("a3cc0004") + struct.pack(">I", 5) + b"RIST" + b"\x01\x02\x00\x00\x00\x00\x00\x04")
def fec_seeds():
    t = "fuzz_fec"
    # Config: L-1, D-4, flags (1 row FEC, 2 reorder, 4 any corruption), loss per 256 (mod 64),
    # burst-1 (mod 8), corruption per 256 (mod 64); the rest seeds the generator. An input that
    # is itself a FEC packet also reaches the header parser whole.
    write(t, "l10-d10-2d-loss", bytes([9, 6, 1, 8, 0, 0]) + b"seed")
    write(t, "l5-d5-2d-reorder-refused-fec", bytes([4, 1, 3, 12, 1, 40]) + b"seed")
    write(t, "l20-d5-column-bursts", bytes([19, 1, 0, 4, 5, 0]) + b"seed")
    write(t, "l1-d4-any-corruption", bytes([0, 0, 5, 20, 0, 60]) + b"seed")
    column = bytes.fromhex("806000035894f2ad00000000" "64a706888000000000006c3d00050400") + b"\xde\xad"
    row = bytes.fromhex("806000015894ba4700000000" "64a90524a10000005894ba4740010500") + b"\x01\x02"
    write(t, "gstreamer-column-fec", column)
    write(t, "gstreamer-row-fec", row)


def recovery_seeds():
    t = "fuzz_recovery"
    # Config byte, then operations: 0 packet (step, +8 in the op: retransmission), 3 time
    # (ms), 4 NACKs and report, 5 with 0x30 flush.
    ops = bytes([0, 1, 0, 1, 0, 3, 0, 1]) + bytes([4]) + bytes([3, 20, 4])
    ops += bytes([8, 0xFE]) + bytes([0, 1, 0, 1]) + bytes([3, 250, 3, 250])
    write(t, "gap-nack-retransmission", bytes([10]) + ops)
    burst = bytes([0x80]) + b"".join(bytes([0, 1]) for _ in range(100))
    write(t, "small-queue-overflow", burst[:3] + bytes([0, 5]) + burst[3:] + bytes([0x35]))


def rist_feedback_seeds():
    t = "fuzz_rist_feedback"
    ssrc = 0x12345678

    def config(exponent, first, initial, rate, burst, hold_ms):
        return struct.pack(">BHHBBB", exponent, first, initial, rate, burst, hold_ms)

    def datagram(step_ms, store, body):
        return struct.pack(">BBH", step_ms, store, len(body)) + body

    def range_nack(ranges):
        body = b"".join(struct.pack(">HH", start, extra) for start, extra in ranges)
        return struct.pack(">BBH", 0x80, 204, 2 + len(ranges)) + struct.pack(">I", ssrc) + b"RIST" + body

    rr = bytes.fromhex("80c90001") + struct.pack(">I", 0x3B61B61E)
    # The datagram: 400 ranges, each the whole sequence space, against 396 packets held
    # (numbers wrapping past 65535), sent again within the hold-off and after it.
    hostile = rr + range_nack([(65400, 0xFFFF)] * 400)
    write(t, "hostile-ranges-wrapping", config(9, 65400, 396, 25, 200, 10)
          + datagram(1, 0, hostile) + datagram(5, 1, hostile) + datagram(30, 2, hostile))
    generic = bytes.fromhex("81cd0005") + struct.pack(">II", 1, ssrc) + struct.pack(">HHHH", 102, 0x5555, 130, 0xFFFF)
    write(t, "generic-nack-runs", config(8, 100, 200, 4, 8, 0) + datagram(0, 0, generic) + datagram(3, 3, generic))
    small = rr + range_nack([(10, 2), (11, 4), (400, 0)])
    write(t, "overlapping-ranges-small-ring", config(2, 0, 50, 1, 1, 50) + datagram(0, 7, small) + datagram(100, 0, small))


if __name__ == "__main__":
    rist_feedback_seeds()
    fec_seeds()
    port_seeds()
    tcp_seeds()
    header_seeds()
    admission_seeds()
    direct_seeds()
    rtcp_seeds()
    recovery_seeds()
