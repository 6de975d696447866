#!/usr/bin/env python3
"""End-to-end receive benchmark: rtpts recv against the least a receiver can do, FFmpeg and
GStreamer, on loopback. Each receiver runs as its own process; its CPU time and peak RSS come
from wait4, its loss from the socket's drop counter and its own sequence accounting.

Run through bench/e2e/run.sh, which builds what is needed first."""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PAYLOAD = 1316
DATAGRAM = 1328
GST_CAPS = "application/x-rtp,media=video,clock-rate=90000,encoding-name=MP2T,payload=33"
RING_MIB = 10.0

# ---------------------------------------------------------------------------------------------
# Sockets as the kernel sees them


def udp_sockets(port):
    """(drops, rx_queue bytes) of each IPv4 UDP socket bound to `port`."""
    found = []
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local = fields[1]
            if int(local.split(":")[1], 16) != port:
                continue
            rx_queue = int(fields[4].split(":")[1], 16)
            found.append((int(fields[-1]), rx_queue))
    return found


def port_is_free(port):
    return not any(udp_sockets(p) for p in (port, port + 1, port + 2))


def has_exited(proc):
    """True once the process has ended; it stays unreaped, so wait4 still gets its usage."""
    return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def reap(proc, timeout_s):
    """(status, rusage) of the ended process, killing it if it does not end in time."""
    deadline = time.monotonic() + timeout_s
    killed = False
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = status
            return status, usage, killed
        if time.monotonic() > deadline and not killed:
            proc.kill()
            killed = True
        time.sleep(0.02)


def wait_bound(port, proc, timeout_s=10.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if udp_sockets(port):
            return True
        if has_exited(proc):
            return False
        time.sleep(0.02)
    return False


def wait_drained(port, timeout_s=3.0):
    """Waits until nothing is left unread on the port's socket (or the time is up)."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        socks = udp_sockets(port)
        if not socks or all(q == 0 for _, q in socks):
            return True
        time.sleep(0.02)
    return False


def peak_rss_mib(proc):
    """The process image's own high-water mark. wait4's ru_maxrss would also count the
    benchmark's interpreter, whose pages the child had between fork and exec."""
    try:
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def socket_drops(port):
    return sum(d for d, _ in udp_sockets(port))


# ---------------------------------------------------------------------------------------------
# Receivers


class Receiver:
    """One receiver under test: how to start it on a port, how to stop it, what it reports."""

    def __init__(self, name, label, available, note=""):
        self.name = name
        self.label = label
        self.available = available
        self.note = note

    def command(self, port, ctx):
        raise NotImplementedError

    def stop(self, proc):
        proc.send_signal(signal.SIGINT)

    def own_loss(self, ctx):
        """Packets the receiver itself counted as missing, or None when it cannot tell."""
        return None

    def cleanup(self):
        """Removes what the receiver wrote (a stream file)."""


class RtptsRecv(Receiver):
    """rtpts recv; `extra` are further options (--batch 1: one datagram per receive), `to_file`
    writes a regular file instead of /dev/null."""

    def __init__(self, name, label, available, note="", extra=(), to_file=False, tool=None):
        super().__init__(name, label, available, note)
        self.extra = list(extra)
        self.to_file = to_file
        self.tool = tool

    def command(self, port, ctx):
        self.stats = os.path.join(ctx.tmp, "rtpts-%d.json" % port)
        self.output = os.path.join(ctx.tmp, "stream-%d.ts" % port) if self.to_file else "/dev/null"
        return [self.tool or ctx.tool, "recv", "--port", str(port), "-o", self.output, "-y", "--rcvbuf",
                str(ctx.rcvbuf), "-q", "--stats-json", self.stats] + self.extra

    def cleanup(self):
        if self.to_file and os.path.exists(self.output):
            os.unlink(self.output)

    def own_loss(self, ctx):
        try:
            with open(self.stats) as f:
                s = json.load(f)
        except (OSError, ValueError):
            return None
        # Datagrams from another address never reach the parser; the sender keeps one address.
        self.packets = int(s.get("packets", 0)) - int(s.get("invalid", 0))
        return int(s.get("lost", 0)) + int(s.get("overwrite_discards", 0))


class MinimalRecv(Receiver):
    def __init__(self, name, label, available, note="", to_file=False, wait_us=0):
        super().__init__(name, label, available, note)
        self.to_file = to_file
        self.wait_us = wait_us

    def command(self, port, ctx):
        cmd = [ctx.minrecv, "--port", str(port), "--rcvbuf", str(ctx.rcvbuf)]
        if self.wait_us:
            cmd += ["--wait-us", str(self.wait_us)]
        if self.to_file:
            self.output = os.path.join(ctx.tmp, "stream-%d.ts" % port)
            cmd += ["--output", self.output]
        return cmd

    def cleanup(self):
        if self.to_file and os.path.exists(self.output):
            os.unlink(self.output)

    def own_loss(self, ctx):
        try:
            return int(json.loads(self.stdout)["gaps"])
        except (ValueError, KeyError, TypeError):
            return None


class FFmpegRecv(Receiver):
    def command(self, port, ctx):
        url = "rtp://127.0.0.1:%d?buffer_size=%d&timeout=1000000" % (port, ctx.rcvbuf)
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", url,
                "-c", "copy", "-f", "mpegts", "-y", "/dev/null"]

    def stop(self, proc):
        # One SIGINT only flags the stop; the second, once the first has been seen, ends it.
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        if not has_exited(proc):
            proc.send_signal(signal.SIGINT)


class GstRecv(Receiver):
    def __init__(self, name, label, available, jitterbuffer):
        super().__init__(name, label, available)
        self.jitterbuffer = jitterbuffer

    def command(self, port, ctx):
        cmd = ["gst-launch-1.0", "-q", "udpsrc", "port=%d" % port, "buffer-size=%d" % ctx.rcvbuf,
               "caps=" + GST_CAPS, "!"]
        if self.jitterbuffer:
            cmd += ["rtpjitterbuffer", "!"]
        return cmd + ["rtpmp2tdepay", "!", "fakesink"]


def gst_available():
    if not shutil.which("gst-launch-1.0") or not shutil.which("gst-inspect-1.0"):
        return False
    for element in ("udpsrc", "rtpmp2tdepay", "rtpjitterbuffer", "fakesink"):
        if subprocess.run(["gst-inspect-1.0", element], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return False
    return True


# ---------------------------------------------------------------------------------------------
# One measurement


class Context:
    pass


def send(ctx, port, rate, count, first, burst):
    cmd = [ctx.sender, "--port", str(port), "--rate", str(rate), "--count", str(count),
           "--first", str(first), "--burst", str(burst), "--source-port", str(port + 2)]
    if ctx.ts:
        cmd += ["--ts", ctx.ts]
    if not ctx.exact:
        cmd += ["--gso"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, timeout=count / rate * 3 + 30, text=True)
    return json.loads(out.stdout)


def next_port(ctx):
    while True:
        ctx.port += 4  # the receiver's port, FFmpeg's RTCP port, the sender's source port
        if ctx.port > 60000:
            ctx.port = 41000
        if port_is_free(ctx.port):
            return ctx.port


def measure(ctx, receiver, rate):
    port = next_port(ctx)
    warm_rate = min(rate, ctx.warmup_rate)
    warm_count = int(warm_rate * ctx.warmup_s)
    count = int(rate * ctx.seconds)
    burst = 1 if ctx.exact else max(1, round(rate * ctx.quantum_us / 1e6))
    result = {"receiver": receiver.name, "rate": rate, "port": port}
    out_path = os.path.join(ctx.tmp, "out-%d" % port)
    err_path = os.path.join(ctx.tmp, "err-%d" % port)
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen(receiver.command(port, ctx), stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)
    try:
        if not wait_bound(port, proc):
            reap(proc, 1)
            result["error"] = "did not bind port %d" % port
            return result
        warm = send(ctx, port, warm_rate, warm_count, 0, 1)
        main = send(ctx, port, rate, count, warm_count, burst)
        wait_drained(port)
        time.sleep(0.2)
        kernel_drops = socket_drops(port)
        rss = peak_rss_mib(proc)
        receiver.stop(proc)
        _, _, usage, killed = (None,) + reap(proc, 15)
        if killed:
            result["killed"] = True
    except BaseException:
        reap(proc, 0)
        raise
    with open(out_path) as f:
        receiver.stdout = f.read()
    with open(err_path) as f:
        stderr = f.read()
    sent = warm["sent"] + main["sent"]
    own = receiver.own_loss(ctx)
    receiver.cleanup()
    lost = max(kernel_drops, own if own is not None else 0)
    cpu = usage.ru_utime + usage.ru_stime
    received = max(1, sent - lost)
    result.update({
        "sent": sent,
        "warmup_packets": warm["sent"],
        "sender_achieved_rate": main["achieved_rate"],
        "sender_max_late_us": main["max_late_us"],
        "burst": burst,
        "kernel_drops": kernel_drops,
        "own_loss": own,
        "lost": lost,
        "loss_pct": 100.0 * lost / sent,
        "cpu_s": cpu,
        "user_s": usage.ru_utime,
        "sys_s": usage.ru_stime,
        "cpu_us_per_packet": cpu / received * 1e6,
        "peak_rss_mib": rss,
    })
    taken = getattr(receiver, "packets", None)
    if taken is not None and taken + lost < sent:
        result["warning"] = "receiver took only %d of %d packets" % (taken, sent)
    if main["achieved_rate"] < 0.99 * rate:
        result["warning"] = "sender fell behind"
    if stderr.strip() and receiver.name != "ffmpeg":
        result["stderr"] = stderr.strip()[-500:]
    return result


# ---------------------------------------------------------------------------------------------
# Latency and instruction counts


def latency(ctx):
    runs = []
    for _ in range(ctx.runs):
        out = subprocess.run([ctx.latency, "--rate", "10000", "--count", str(int(10000 * ctx.seconds)),
                              "--rcvbuf", str(ctx.rcvbuf)],
                             stdout=subprocess.PIPE, text=True, timeout=ctx.seconds * 3 + 30)
        runs.append(json.loads(out.stdout))
    return {
        "runs": runs,
        "p50_us": statistics.median(r["p50_us"] for r in runs),
        "p99_us": statistics.median(r["p99_us"] for r in runs),
    }


def coalescing(ctx, rates):
    """CPU of the receiver's worker and reader per packet, and send-to-readable latency with the
    reader waiting on the port as rtpts recv does, for each coalescing time; the times are
    interleaved within each repetition so that the machine's load falls on all alike."""
    times = (0, 100, 250, 500)
    runs = []
    for rep in range(ctx.runs):
        for rate in rates:
            for us in times:
                count = int(rate * ctx.seconds)
                out = subprocess.run([ctx.latency, "--rate", str(rate), "--count", str(count),
                                      "--warmup", str(min(count // 10, 2000)), "--rcvbuf",
                                      str(ctx.rcvbuf), "--wait", "1", "--coalesce", str(us)],
                                     stdout=subprocess.PIPE, text=True,
                                     timeout=ctx.seconds * 3 + 30)
                try:
                    r = json.loads(out.stdout)
                except ValueError:
                    continue
                r["rep"] = rep
                r["cpu_us_per_packet"] = (r["worker_cpu_s"] + r["reader_cpu_s"]) / max(1, r["read"]) * 1e6
                runs.append(r)
                print("coalesce %3d us %7d pkt/s: %.2f us/pkt, p50 %.0f us, p99 %.0f us, lost %d" % (
                    us, rate, r["cpu_us_per_packet"], r["p50_us"], r["p99_us"], r["lost"]),
                    file=sys.stderr, flush=True)
    lines = ["Receive coalescing (rtpts_e2e_latency --wait 1 --coalesce US; worker + reader CPU "
             "per packet; send-to-readable latency; medians of %d)" % ctx.runs,
             "%9s %8s %11s %8s %8s %9s %9s %7s" % ("pkt/s", "coalesce", "CPU us/pkt", "x none",
                                                  "p50 us", "p99 us", "+p99 us", "lost")]
    table = {}
    for rate in rates:
        base = None
        for us in times:
            sel = [r for r in runs if r["rate"] == rate and r["coalesce_us"] == us]
            if not sel:
                continue
            row = {k: statistics.median(r[k] for r in sel)
                   for k in ("cpu_us_per_packet", "p50_us", "p99_us", "lost")}
            # Ratios and added latency within each repetition, then their median.
            def within(key, f):
                vals = []
                for r in sel:
                    b = [x for x in runs if x["rate"] == rate and x["coalesce_us"] == 0
                         and x["rep"] == r["rep"]]
                    if b:
                        vals.append(f(r[key], b[0][key]))
                return statistics.median(vals) if vals else None
            row["cpu_ratio"] = within("cpu_us_per_packet", lambda a, b: a / b if b else None)
            row["added_p99_us"] = within("p99_us", lambda a, b: a - b)
            table.setdefault(str(rate), {})[str(us)] = row
            lines.append("%9d %8d %11.2f %8s %8.0f %9.0f %9s %7d" % (
                rate, us, row["cpu_us_per_packet"], fmt(row["cpu_ratio"], ".2f"), row["p50_us"],
                row["p99_us"], fmt(row["added_p99_us"], ".0f"), row["lost"]))
    return {"runs": runs, "table": table, "text": "\n".join(lines)}


def parse_callgrind(path):
    """Inclusive Ir and call count of every called function, from the call records."""
    names = {}
    inclusive = {}
    calls = {}
    total = 0
    callee = None
    pending_call = False

    def name_of(field):
        field = field.strip()
        if field.startswith("("):
            key, _, rest = field.partition(")")
            key += ")"
            if rest.strip():
                names[key] = rest.strip()
            return names.get(key, key)
        return field

    with open(path) as f:
        for line in f:
            if line.startswith("cfn="):
                callee = name_of(line[4:])
            elif line.startswith("calls="):
                calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
                pending_call = True
            elif line.startswith("fn="):
                name_of(line[3:])
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
            elif pending_call and line[:1] in "0123456789+-*":
                fields = line.split()
                if len(fields) >= 2:
                    inclusive[callee] = inclusive.get(callee, 0) + int(fields[1])
                pending_call = False
    return inclusive, calls, total


def per_packet(table, packets, prefix):
    found = {k: v for k, v in table.items() if k.startswith(prefix)}
    if not found:
        return None
    return sum(found.values()) / packets


def instructions(ctx):
    if not shutil.which("valgrind"):
        return {"note": "valgrind not installed"}
    out = {}
    for label, mode, count, extra in (("parser", "parser", 20000, []),
                                      ("port", "port", 10000, ["--rate", "2000"]),
                                      ("port-50k", "port", 20000, ["--rate", "50000"]),
                                      ("port-batch1", "port", 10000, ["--rate", "2000", "--batch", "1"])):
        path = os.path.join(ctx.tmp, "callgrind.%s" % label)
        run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + path,
                              ctx.hotpath, mode, "--count", str(count)] + extra,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=600)
        if run.returncode != 0:
            out[label] = {"error": run.stderr[-500:]}
            continue
        inc, calls, _ = parse_callgrind(path)
        figures = {"packets": count, "workload": json.loads(run.stdout)}
        wanted = {
            "parser": {
                "admission_ir": "android::RTPParser::processRTPPacket(",
                "parser_read_ir": "android::RTPParser::read(",
            },
            "port": {
                "worker_ir": "android::RTPDataSource::rtpThreadWorker(",
                "fetch_ir": "android::RTPDataSource::fetchData(",
                "admission_ir": "android::RTPParser::processRTPPacketFrom(",
                "signal_set_ir": "MM_Signal_Set",
                "signal_poll_ir": "MM_SignalQ_TimedWait",
                "port_read_ir": "RTPStreamPort::Read(",
            },
        }[mode]
        for key, prefix in wanted.items():
            figures[key] = per_packet(inc, count, prefix)
        allocators = ("malloc", "calloc", "realloc", "operator new", "MM_malloc")
        figures["allocations_per_packet"] = sum(
            n for name, n in calls.items() if name and name.startswith(allocators)) / count
        figures["recv_calls_per_packet"] = sum(
            n for name, n in calls.items() if name and name.split("(")[0] in ("recvfrom", "recv", "recvmsg", "recvmmsg")) / count
        out[label] = figures
    return out


# ---------------------------------------------------------------------------------------------
# Report


def median_of(results, receiver, rate, key):
    values = [r[key] for r in results if r["receiver"] == receiver and r["rate"] == rate
              and key in r and r[key] is not None]
    return statistics.median(values) if values else None


def fmt(v, pattern):
    return "-" if v is None else format(v, pattern)


def report(ctx, receivers, results, lat, instr):
    lines = []
    lines.append("rtpts end-to-end receive benchmark: %d run(s), %.0f s per rate, medians"
                 % (ctx.runs, ctx.seconds))
    lines.append("sender: %s; socket receive buffer asked by every receiver: %d bytes"
                 % ("exact pacing, one sendmmsg per due datagram" if ctx.exact else
                    "UDP GSO bursts every %d us (burst = rate x %d us)" % (ctx.quantum_us, ctx.quantum_us),
                    ctx.rcvbuf))
    lines.append("")
    header = "%-22s %9s %10s %9s %9s %10s %10s" % ("receiver", "pkt/s", "CPU us/pkt", "loss %",
                                                  "RSS MiB", "x limit", "x rtpts")
    lines.append(header)
    lines.append("-" * len(header))
    summary = {}
    for rate in ctx.rates:
        base_rtpts = median_of(results, "rtpts", rate, "cpu_us_per_packet")
        base_min = median_of(results, "minimal", rate, "cpu_us_per_packet")
        for rcv in receivers:
            if not rcv.available:
                continue
            cpu = median_of(results, rcv.name, rate, "cpu_us_per_packet")
            loss = median_of(results, rcv.name, rate, "loss_pct")
            rss = median_of(results, rcv.name, rate, "peak_rss_mib")
            to_min = cpu / base_min if cpu and base_min else None
            to_rtpts = cpu / base_rtpts if cpu and base_rtpts else None
            summary.setdefault(str(rate), {})[rcv.name] = {
                "cpu_us_per_packet": cpu, "loss_pct": loss, "peak_rss_mib": rss,
                "ratio_to_minimal": to_min, "ratio_to_rtpts": to_rtpts}
            lines.append("%-22s %9d %10s %9s %9s %10s %10s" % (
                rcv.label, rate, fmt(cpu, ".2f"), fmt(loss, ".2f"), fmt(rss, ".1f"),
                fmt(to_min, ".2f"), fmt(to_rtpts, ".2f")))
        lines.append("")
    for rcv in receivers:
        if not rcv.available:
            lines.append("skipped %s: %s" % (rcv.label, rcv.note))
    lines.append("")
    lines.append("Targets (CPU ratios taken within each run, then the median):")

    def within(a, b, rate):
        vals = []
        for run in sorted({r["run"] for r in results}):
            x = [r["cpu_us_per_packet"] for r in results if r["run"] == run and r["rate"] == rate
                 and r["receiver"] == a and "cpu_us_per_packet" in r]
            y = [r["cpu_us_per_packet"] for r in results if r["run"] == run and r["rate"] == rate
                 and r["receiver"] == b and "cpu_us_per_packet" in r]
            if x and y and y[0]:
                vals.append(x[0] / y[0])
        return statistics.median(vals) if vals else None

    for rate in (200000, 400000):
        lines.append("  %6d pkt/s: rtpts/minimal %s (<= 1.10); rtpts -o FILE / minimal -> FILE %s "
                     "(<= 1.20); rtpts --coalesce 0 / minimal %s" % (
                         rate, fmt(within("rtpts", "minimal", rate), ".2f"),
                         fmt(within("rtpts-file", "minimal-file", rate), ".2f"),
                         fmt(within("rtpts-nowait", "minimal", rate), ".2f")))
    lines.append("  rtpts / minimal with the same 500 us wait (<= 1.20): %s" % ", ".join(
        "%d: %s" % (rate, fmt(within("rtpts", "minimal-wait", rate), ".2f")) for rate in ctx.rates))
    lines.append("  50000 pkt/s: rtpts/ffmpeg %s, rtpts/gstreamer %s (<= 0.25)" % (
        fmt(within("rtpts", "ffmpeg", 50000), ".2f"), fmt(within("rtpts", "gst", 50000), ".2f")))
    s400 = summary.get("400000", {}).get("rtpts")
    if s400:
        lines.append("  loss at 400000 pkt/s with rcvbuf %d: %.3f %% (0.00)" % (ctx.rcvbuf, s400["loss_pct"]))
    for name in ("rtpts", "rtpts-static"):
        rss = [v[name]["peak_rss_mib"] for v in summary.values()
               if name in v and v[name]["peak_rss_mib"]]
        if rss:
            lines.append("  %s peak RSS minus the %.0f MiB ring: %.1f to %.1f MiB (goal 4)" % (
                name, RING_MIB, min(rss) - RING_MIB, max(rss) - RING_MIB))
    if lat:
        lines.append("  in-order latency at 10000 pkt/s, send to readable through the port: "
                     "p50 %.1f us, p99 %.1f us (< 1000)" % (lat["p50_us"], lat["p99_us"]))
    if instr:
        p = instr.get("parser", {})
        lines.append("")
        lines.append("Instructions per packet, in order (callgrind; target: worker loop <= 482, "
                     "0.7 x 689):")
        lines.append("  parser: admission %s, read %s, allocations/packet %s" % (
            fmt(p.get("admission_ir"), ".0f"), fmt(p.get("parser_read_ir"), ".0f"),
            fmt(p.get("allocations_per_packet"), ".3f")))
        for label, what in (("port", "2000 pkt/s"), ("port-50k", "50000 pkt/s"),
                            ("port-batch1", "2000 pkt/s, --batch 1")):
            q = instr.get(label, {})
            lines.append("  receiver at %s: worker loop %s (fetchData %s, admission %s, signal set %s, "
                     "signal poll %s), port Read %s, allocations/packet %s, receive calls/packet %s" % (
                         what, fmt(q.get("worker_ir"), ".0f"), fmt(q.get("fetch_ir"), ".0f"),
                         fmt(q.get("admission_ir"), ".0f"), fmt(q.get("signal_set_ir"), ".0f"),
                         fmt(q.get("signal_poll_ir"), ".0f"), fmt(q.get("port_read_ir"), ".0f"),
                         fmt(q.get("allocations_per_packet"), ".3f"),
                         fmt(q.get("recv_calls_per_packet"), ".2f")))
    lines.append("")
    lines.append("CPU is user+sys of the receiver process (wait4) over warm-up and measurement, per "
                 "packet received; peak RSS is its VmHWM just before it is stopped; the kernel's loopback delivery runs in the sender and is in no "
                 "receiver's figure. Loss is the larger of the socket's drop counter and the "
                 "receiver's own count of missing sequence numbers.")
    lines.append("Commands: " + "; ".join(
        "%s: %s" % (r.label, " ".join(r.command(0, ctx))) for r in receivers if r.available))
    lines.append("Every receiver gets a %.0f s warm-up at %d pkt/s first (FFmpeg reads one packet "
                 "and reopens its socket); FFmpeg is stopped with two SIGINTs, the others with one."
                 % (ctx.warmup_s, ctx.warmup_rate))
    return "\n".join(lines), summary


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build-perf"))
    ap.add_argument("--rates", default="10000,50000,100000,200000")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rcvbuf", type=int, default=4194304)
    ap.add_argument("--receivers", default="rtpts,rtpts-nowait,rtpts-single,minimal,minimal-wait,"
                    "rtpts-file,"
                    "minimal-file,ffmpeg,gst,gst-jb")
    ap.add_argument("--coalesce-table", action="store_true",
                    help="also the coalescing table: CPU and latency for 0, 100, 250, 500 us")
    ap.add_argument("--coalesce-rates", default="10000,50000,200000")
    ap.add_argument("--static-tool", default="",
                    help="also this rtpts binary (built with -DRTPTS_TOOL_STATIC_RUNTIME=ON)")
    ap.add_argument("--base-tool", default="",
                    help="also this rtpts binary, an earlier revision's, for a before-and-after row")
    ap.add_argument("--quantum-us", type=int, default=20)
    ap.add_argument("--exact", action="store_true", help="one sendmmsg per due datagram, no bursts")
    ap.add_argument("--warmup-rate", type=int, default=2000)
    ap.add_argument("--warmup-s", type=float, default=1.0)
    ap.add_argument("--no-latency", action="store_true")
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--json", default="e2e-results.json")
    ap.add_argument("--port", type=int, default=47000)
    args = ap.parse_args()

    ctx = Context()
    build = os.path.abspath(args.build)
    ctx.sender = os.path.join(build, "bench/e2e/rtpts_e2e_send")
    ctx.minrecv = os.path.join(build, "bench/e2e/rtpts_e2e_minrecv")
    ctx.latency = os.path.join(build, "bench/e2e/rtpts_e2e_latency")
    ctx.hotpath = os.path.join(build, "bench/e2e/rtpts_e2e_hotpath")
    ctx.tool = os.path.join(build, "tools/rtpts")
    for exe in (ctx.sender, ctx.minrecv, ctx.latency, ctx.hotpath):
        if not os.access(exe, os.X_OK):
            sys.exit("missing %s: build it first (bench/e2e/run.sh does)" % exe)
    ctx.rates = [int(r) for r in args.rates.split(",")]
    ctx.seconds, ctx.runs, ctx.rcvbuf = args.seconds, args.runs, args.rcvbuf
    ctx.quantum_us, ctx.exact = args.quantum_us, args.exact
    ctx.warmup_rate, ctx.warmup_s = args.warmup_rate, args.warmup_s
    ctx.port = args.port
    ctx.tmp = tempfile.mkdtemp(prefix="rtpts-e2e-")

    have_ffmpeg = shutil.which("ffmpeg") is not None
    # A real transport stream, looped by the sender, so FFmpeg has something to remux.
    ctx.ts = ""
    if have_ffmpeg:
        ctx.ts = os.path.join(build, "bench/e2e/e2e-source.ts")
        if not os.path.exists(ctx.ts):
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                            "-i", "testsrc2=size=640x360:rate=25", "-t", "20", "-c:v", "mpeg2video",
                            "-b:v", "4M", "-g", "25", "-f", "mpegts", "-y", ctx.ts], check=True)
    have_gst = gst_available()
    every = [
        RtptsRecv("rtpts", "rtpts recv", os.access(ctx.tool, os.X_OK), "tools/rtpts not built"),
        RtptsRecv("rtpts-nowait", "rtpts recv --coalesce 0", os.access(ctx.tool, os.X_OK),
                  "tools/rtpts not built", extra=["--coalesce", "0"]),
        RtptsRecv("rtpts-single", "rtpts --batch 1 --coal. 0", os.access(ctx.tool, os.X_OK),
                  "tools/rtpts not built", extra=["--batch", "1", "--coalesce", "0"]),
        RtptsRecv("rtpts-gather2", "rtpts recv --gather 2", os.access(ctx.tool, os.X_OK),
                  "tools/rtpts not built", extra=["--gather", "2"]),
        RtptsRecv("rtpts-gather5", "rtpts recv --gather 5", os.access(ctx.tool, os.X_OK),
                  "tools/rtpts not built", extra=["--gather", "5"]),
        MinimalRecv("minimal", "minimal (limit)", True),
        MinimalRecv("minimal-wait", "minimal, 500 us wait", True, wait_us=500),
        RtptsRecv("rtpts-file", "rtpts recv -o FILE", os.access(ctx.tool, os.X_OK),
                  "tools/rtpts not built", to_file=True),
        MinimalRecv("minimal-file", "minimal -> FILE", True, to_file=True),
        RtptsRecv("rtpts-static", "rtpts recv, static runtime",
                  bool(args.static_tool) and os.access(args.static_tool, os.X_OK),
                  "no --static-tool given", tool=os.path.abspath(args.static_tool or ".")),
        RtptsRecv("rtpts-base", "rtpts recv, earlier rev.",
                  bool(args.base_tool) and os.access(args.base_tool, os.X_OK),
                  "no --base-tool given", tool=os.path.abspath(args.base_tool or ".")),
        FFmpegRecv("ffmpeg", "ffmpeg", have_ffmpeg, "ffmpeg not installed"),
        GstRecv("gst", "gstreamer", have_gst, False),
        GstRecv("gst-jb", "gstreamer+jitterbuffer", have_gst, True),
    ]
    wanted = args.receivers.split(",") + (["rtpts-static"] if args.static_tool else []) + \
        (["rtpts-base"] if args.base_tool else [])
    receivers = [r for r in every if r.name in wanted]
    for r in receivers:
        if r.name.startswith("gst") and not have_gst:
            r.note = "gst-launch-1.0 or its udpsrc/rtpmp2tdepay/rtpjitterbuffer elements missing"

    results = []
    for run in range(ctx.runs):
        for rate in ctx.rates:
            for rcv in receivers:
                if not rcv.available:
                    continue
                r = measure(ctx, rcv, rate)
                r["run"] = run
                results.append(r)
                print("run %d %-22s %7d pkt/s: %s us/pkt, loss %s %%, RSS %s MiB%s" % (
                    run, rcv.label, rate, fmt(r.get("cpu_us_per_packet"), ".2f"),
                    fmt(r.get("loss_pct"), ".3f"), fmt(r.get("peak_rss_mib"), ".1f"),
                    "  (%s)" % (r.get("error") or r.get("warning")) if r.get("error") or r.get("warning") else ""),
                    file=sys.stderr, flush=True)
    lat = None if args.no_latency else latency(ctx)
    coal = coalescing(ctx, [int(r) for r in args.coalesce_rates.split(",")]) \
        if args.coalesce_table else None
    instr = None if args.no_callgrind else instructions(ctx)
    text, summary = report(ctx, receivers, results, lat, instr)
    print(text)
    if coal:
        print("\n" + coal["text"])
    with open(args.json, "w") as f:
        json.dump({"summary": summary, "latency": lat, "instructions": instr, "results": results,
                   "coalescing": coal,
                   "settings": {"rates": ctx.rates, "seconds": ctx.seconds, "runs": ctx.runs,
                                "rcvbuf": ctx.rcvbuf, "quantum_us": ctx.quantum_us,
                                "exact": ctx.exact, "ts": ctx.ts}}, f, indent=1)
    print("\nwrote %s" % args.json)
    shutil.rmtree(ctx.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
