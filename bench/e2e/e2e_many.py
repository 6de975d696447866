#!/usr/bin/env python3
"""Many streams on one host: 16, 32 and 64 receivers at 2000 pkt/s each, as rtpts recv
processes and as stream ports in one process (rtpts_e2e_ports), against the sum of single
receivers; loss, and whether every stream's file is byte for byte what the sender put on the
wire (recorded once by the minimal receiver). Then the bound on one shared worker: the minimal
receivers' CPU with a thread per socket against one epoll thread over all of them.

  python3 bench/e2e/e2e_many.py [--build build-perf] [--counts 16,32,64] [--seconds 3] [--runs 3]

--many 256x800,512x400w2 runs the many-stream table instead: N streams at R pkt/s each from one
sender process (rtpts_e2e_manysend), into one `rtpts recv --streams LIST` (with --workers W when
the entry ends in wW), into N minimal receivers as processes, and into one minimal epoll thread
over all sockets; CPU per packet, loss, byte-exact files, and peak RSS beyond the rings.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the socket and process helpers)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def free_base(n, start=50000):
    base = start
    while any(e2e.udp_sockets(base + 4 * i + j) for i in range(n) for j in (0, 2)):
        base += 4 * n + 8
    return base


def run_senders(ctx, ports):
    procs = [subprocess.Popen([ctx.sender, "--port", str(p), "--rate", str(ctx.rate), "--count",
                               str(ctx.count), "--source-port", str(p + 2)] +
                              (["--ts", ctx.ts] if ctx.ts else []),
                              stdout=subprocess.DEVNULL) for p in ports]
    for p in procs:
        p.wait(timeout=ctx.seconds * 3 + 30)


def stop_all(procs):
    """Stops the receivers started here (by their own handles) and sums their CPU seconds."""
    for p in procs:
        p.send_signal(signal.SIGINT)
    cpu = 0.0
    for p in procs:
        _, usage, _ = e2e.reap(p, 15)
        cpu += usage.ru_utime + usage.ru_stime
    return cpu


def receive(ctx, ports, commands):
    """Starts the receivers, sends every stream, waits for the sockets to drain, stops them:
    (CPU seconds, kernel drops)."""
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, text=True) for c in commands]
    try:
        for p in ports:
            if not e2e.wait_bound(p, procs[0]):
                raise RuntimeError("port %d not bound" % p)
        run_senders(ctx, ports)
        for p in ports:
            e2e.wait_drained(p)
        time.sleep(0.2)
        drops = sum(e2e.socket_drops(p) for p in ports)
        cpu = stop_all(procs)
    except BaseException:
        for p in procs:
            if p.returncode is None:
                p.kill()
                p.wait()
        raise
    ctx.last_stdout = [p.stdout.read() for p in procs]
    return cpu, drops


def files_exact(ctx, paths):
    exact = sum(1 for p in paths if os.path.exists(p) and digest(p) == ctx.reference)
    for p in paths:
        if os.path.exists(p):
            os.unlink(p)
    return exact


def rtpts_commands(ctx, ports, outs):
    return [[ctx.tool, "recv", "--port", str(p), "-o", o, "-y", "--rcvbuf", str(ctx.rcvbuf), "-q",
             "--stats-json", o + ".json"] for p, o in zip(ports, outs)]


def rtpts_loss(outs):
    lost = 0
    for o in outs:
        with open(o + ".json") as f:
            s = json.load(f)
        lost += int(s.get("lost", 0)) + int(s.get("overwrite_discards", 0))
        os.unlink(o + ".json")
    return lost


def record_reference(ctx, count):
    """What the sender puts on the wire for `count` packets, recorded by the minimal receiver;
    every stream of the many-stream sender carries the same bytes."""
    saved = ctx.count
    ctx.count = count
    base = free_base(1)
    ref = os.path.join(ctx.tmp, "reference-%d.ts" % count)
    receive(ctx, [base], [[ctx.minrecv, "--port", str(base), "--rcvbuf", str(ctx.rcvbuf),
                           "--output", ref]])
    ctx.count = saved
    return digest(ref), os.path.getsize(ref)


def receive_many(ctx, ports, commands, rate, count, rss=False):
    """Starts the receivers, sends every stream from one sender process, waits for the sockets
    to drain, stops them: (CPU seconds, kernel drops, peak RSS MiB of the first receiver)."""
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, text=True) for c in commands]
    try:
        for i, p in enumerate(ports):
            if not e2e.wait_bound(p, procs[min(i, len(procs) - 1)]):
                raise RuntimeError("port %d not bound" % p)
        sender = subprocess.run([ctx.manysend, "--port", str(ports[0]), "--ports",
                                 str(len(ports)), "--rate", str(rate), "--count", str(count)] +
                                (["--ts", ctx.ts] if ctx.ts else []),
                                stdout=subprocess.PIPE, text=True,
                                timeout=3 * count / rate + 30)
        if not json.loads(sender.stdout)["complete"]:
            print("sender fell behind: %s" % sender.stdout.strip(), file=sys.stderr)
        for p in ports:
            e2e.wait_drained(p)
        time.sleep(0.3)
        drops = sum(e2e.socket_drops(p) for p in ports)
        peak = e2e.peak_rss_mib(procs[0]) if rss else None
        cpu = stop_all(procs)
    except BaseException:
        for p in procs:
            if p.returncode is None:
                p.kill()
                p.wait()
        raise
    ctx.last_stdout = [p.stdout.read() for p in procs]
    return cpu, drops, peak


def many_table(ctx, entries, runs):
    ring = 2 << 20
    rows = []
    for entry in entries:
        shape, _, workers = entry.partition("w")
        n, rate = (int(v) for v in shape.split("x"))
        count = int(rate * ctx.seconds)
        reference, ref_bytes = record_reference(ctx, count)
        for run in range(runs):
            base = free_base(n)
            ports = [base + 4 * i for i in range(n)]
            outs = [os.path.join(ctx.tmp, "s%d.ts" % i) for i in range(n)]
            listing = os.path.join(ctx.tmp, "streams.list")
            with open(listing, "w") as f:
                f.write("# %d streams at %d pkt/s\n" % (n, rate))
                for p, o in zip(ports, outs):
                    f.write("rtp://@:%d %s\n" % (p, o))
            stats = os.path.join(ctx.tmp, "streams.json")
            cmd = [ctx.tool, "recv", "--streams", listing, "-y", "-q", "--cache-size", str(ring),
                   "--rcvbuf", str(ctx.rcvbuf), "--stats-json", stats]
            if workers:
                cmd += ["--workers", workers]
            cpu_r, drops_r, peak = receive_many(ctx, ports, [cmd], rate, count, rss=True)
            with open(stats) as f:
                figures = json.load(f)
            lost_r = drops_r + sum(int(s.get("lost", 0)) + int(s.get("overwrite_discards", 0))
                                   for s in figures["streams"])
            ctx.reference = reference
            exact_r = files_exact(ctx, outs)

            base = free_base(n)
            ports = [base + 4 * i for i in range(n)]
            cpu_m, drops_m, _ = receive_many(
                ctx, ports, [[ctx.minrecv, "--port", str(p), "--rcvbuf", str(ctx.rcvbuf)]
                             for p in ports], rate, count)
            lost_m = drops_m + sum(json.loads(o)["gaps"] for o in ctx.last_stdout)

            base = free_base(n)
            ports = [base + 4 * i for i in range(n)]
            cpu_e, drops_e, _ = receive_many(
                ctx, ports, [[ctx.minmany, "--port", str(base), "--ports", str(n), "--rcvbuf",
                              str(ctx.rcvbuf), "--epoll", "1"]], rate, count)
            packets = n * count
            row = {"run": run, "streams": n, "rate": rate, "workers": workers or "default",
                   "rtpts_us": cpu_r / packets * 1e6, "rtpts_lost": lost_r, "rtpts_exact": exact_r,
                   # A ring is resident as far as the stream filled it.
                   "rtpts_rss_beyond_rings_mib":
                       (peak - n * min(ring, ref_bytes) / 1048576.0) if peak else None,
                   "minimal_us": cpu_m / packets * 1e6, "minimal_lost": lost_m,
                   "epoll_us": cpu_e / packets * 1e6, "epoll_lost": drops_e}
            rows.append(row)
            print("run %d, %s: rtpts %.2f us/pkt (lost %d, exact %d/%d, RSS beyond rings %s MiB), "
                  "%d minimal receivers %.2f us/pkt, one epoll thread %.2f us/pkt"
                  % (run, entry, row["rtpts_us"], lost_r, exact_r, n,
                     "%.1f" % row["rtpts_rss_beyond_rings_mib"] if peak else "?", n,
                     row["minimal_us"], row["epoll_us"]), file=sys.stderr, flush=True)
    print("Many streams, each %d s of 1328-byte datagrams from one sender process; CPU user+sys "
          "of the receivers per packet received (us), medians of %d; ratios within each run"
          % (ctx.seconds, runs))
    print("| streams x pkt/s | loop threads | rtpts recv --streams | lost | byte-exact | "
          "peak RSS beyond the rings | N minimal receivers | x minimal | one epoll thread |")
    print("|---|---|---|---|---|---|---|---|---|")
    for entry in entries:
        shape, _, workers = entry.partition("w")
        n, rate = (int(v) for v in shape.split("x"))
        mine = [r for r in rows if r["streams"] == n and r["rate"] == rate and
                r["workers"] == (workers or "default")]
        med = lambda k: statistics.median(r[k] for r in mine)  # noqa: E731
        rss = [r["rtpts_rss_beyond_rings_mib"] for r in mine if r["rtpts_rss_beyond_rings_mib"]]
        print("| %d x %d | %s | %.2f | %d | %d/%d | %s | %.2f | %.2f | %.2f |" % (
            n, rate, workers or "default", med("rtpts_us"), max(r["rtpts_lost"] for r in mine),
            min(r["rtpts_exact"] for r in mine), n,
            "%.1f MiB" % max(rss) if rss else "?", med("minimal_us"),
            statistics.median(r["rtpts_us"] / r["minimal_us"] for r in mine), med("epoll_us")))
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build-perf"))
    ap.add_argument("--counts", default="16,32,64")
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rcvbuf", type=int, default=1 << 20)
    ap.add_argument("--json", default="")
    ap.add_argument("--many", default="", help="e.g. 256x800,512x400w2 (see above)")
    args = ap.parse_args()

    ctx = argparse.Namespace()
    build = os.path.abspath(args.build)
    ctx.sender = os.path.join(build, "bench/e2e/rtpts_e2e_send")
    ctx.minrecv = os.path.join(build, "bench/e2e/rtpts_e2e_minrecv")
    ctx.ports_bin = os.path.join(build, "bench/e2e/rtpts_e2e_ports")
    ctx.minmany = os.path.join(build, "bench/e2e/rtpts_e2e_minmany")
    ctx.tool = os.path.join(build, "tools/rtpts")
    ctx.rate, ctx.seconds, ctx.rcvbuf = args.rate, args.seconds, args.rcvbuf
    ctx.count = int(args.rate * args.seconds)
    ts = os.path.join(build, "bench/e2e/e2e-source.ts")
    ctx.ts = ts if os.path.exists(ts) else ""
    tmp = tempfile.mkdtemp(prefix="rtpts-many-")
    ctx.tmp = tmp
    ctx.manysend = os.path.join(build, "bench/e2e/rtpts_e2e_manysend")
    if args.many:
        rows = many_table(ctx, args.many.split(","), args.runs)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"rows": rows}, f, indent=1)
        shutil.rmtree(tmp, ignore_errors=True)
        return

    # What the sender puts on the wire, recorded by the minimal receiver.
    base = free_base(1)
    ref = os.path.join(tmp, "reference.ts")
    receive(ctx, [base], [[ctx.minrecv, "--port", str(base), "--rcvbuf", str(ctx.rcvbuf),
                           "--output", ref]])
    ctx.reference = digest(ref)
    ref_bytes = os.path.getsize(ref)

    counts = [int(c) for c in args.counts.split(",")]
    rows = []
    for run in range(args.runs):
        # A single receiver, as the unit the many are compared with: the median of three.
        singles = []
        for _ in range(3):
            base = free_base(1)
            outs = [os.path.join(tmp, "single.ts")]
            singles.append(receive(ctx, [base], rtpts_commands(ctx, [base], outs))[0])
            rtpts_loss(outs)
            files_exact(ctx, outs)
        single_cpu = statistics.median(singles)
        for n in counts:
            base = free_base(n)
            ports = [base + 4 * i for i in range(n)]
            outs = [os.path.join(tmp, "proc-%d.ts" % i) for i in range(n)]
            cpu_p, drops_p = receive(ctx, ports, rtpts_commands(ctx, ports, outs))
            lost_p = rtpts_loss(outs) + drops_p
            exact_p = files_exact(ctx, outs)

            base = free_base(n)
            ports = [base + 4 * i for i in range(n)]
            prefix = os.path.join(tmp, "port")
            cpu_i, drops_i = receive(ctx, ports, [[ctx.ports_bin, "--port", str(base), "--ports",
                                                   str(n), "--out", prefix, "--rcvbuf",
                                                   str(ctx.rcvbuf)]])
            lost_i = json.loads(ctx.last_stdout[0])["lost"] + drops_i
            exact_i = files_exact(ctx, ["%s.%d" % (prefix, i) for i in range(n)])

            bound = {}
            for mode in ("threads", "epoll"):
                base = free_base(n)
                ports = [base + 4 * i for i in range(n)]
                cmd = [ctx.minmany, "--port", str(base), "--ports", str(n), "--rcvbuf",
                       str(ctx.rcvbuf)] + (["--epoll", "1"] if mode == "epoll" else [])
                cpu_m, drops_m = receive(ctx, ports, [cmd])
                bound[mode] = (cpu_m, json.loads(ctx.last_stdout[0])["gaps"] + drops_m)
            row = {"run": run, "streams": n, "single_cpu_s": single_cpu,
                   "processes_cpu_s": cpu_p, "processes_lost": lost_p, "processes_exact": exact_p,
                   "ports_cpu_s": cpu_i, "ports_lost": lost_i, "ports_exact": exact_i,
                   "minimal_threads_cpu_s": bound["threads"][0],
                   "minimal_epoll_cpu_s": bound["epoll"][0],
                   "minimal_lost": bound["threads"][1] + bound["epoll"][1]}
            rows.append(row)
            print("run %d, %2d streams: processes %.2f s (x singles %.2f, lost %d, exact %d/%d), "
                  "one process %.2f s (x %.2f, lost %d, exact %d/%d), minimal threads %.2f s, "
                  "epoll %.2f s" % (run, n, cpu_p, cpu_p / (n * single_cpu), lost_p, exact_p, n,
                                    cpu_i, cpu_i / (n * single_cpu), lost_i, exact_i, n,
                                    bound["threads"][0], bound["epoll"][0]),
                  file=sys.stderr, flush=True)

    def med(n, f):
        return statistics.median(f(r) for r in rows if r["streams"] == n)
    print("Many streams at %d pkt/s each, %d packets per stream (%d bytes, byte-exact against "
          "the wire); CPU user+sys of all receivers; ratios within each run, medians of %d"
          % (ctx.rate, ctx.count, ref_bytes, args.runs))
    print("%8s %14s %10s %8s %8s %14s %10s %8s %8s %16s" % (
        "streams", "processes s", "x singles", "lost", "exact", "one process s", "x singles",
        "lost", "exact", "epoll/threads"))
    for n in counts:
        print("%8d %14.2f %10.2f %8d %8s %14.2f %10.2f %8d %8s %16.2f" % (
            n, med(n, lambda r: r["processes_cpu_s"]),
            med(n, lambda r: r["processes_cpu_s"] / (n * r["single_cpu_s"])),
            max(r["processes_lost"] for r in rows if r["streams"] == n),
            "%d/%d" % (min(r["processes_exact"] for r in rows if r["streams"] == n), n),
            med(n, lambda r: r["ports_cpu_s"]),
            med(n, lambda r: r["ports_cpu_s"] / (n * r["single_cpu_s"])),
            max(r["ports_lost"] for r in rows if r["streams"] == n),
            "%d/%d" % (min(r["ports_exact"] for r in rows if r["streams"] == n), n),
            med(n, lambda r: r["minimal_epoll_cpu_s"] / r["minimal_threads_cpu_s"])))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows, "rate": ctx.rate, "count": ctx.count}, f, indent=1)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
