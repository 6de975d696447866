#!/usr/bin/env python3
"""Runs the callgrind receive workload of one or two builds and prints instructions per packet."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import parse_callgrind  # noqa: E402  (the end-to-end bench's reader of callgrind files)

PATTERNS = (("inorder", "in order"), ("swap", "2 % swapped"), ("loss", "1 % lost"))
FIGURES = (("process", "whole process"), ("receive", "receive loop"),
           ("admission", "processRTPPacketFrom"))


def run(driver, pattern, count, out_dir):
    path = os.path.join(out_dir, "callgrind.%s.%d" % (pattern, count))
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + path,
                           driver, "--pattern", pattern, "--count", str(count)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=1200)
    if done.returncode != 0:
        sys.exit("%s --pattern %s failed:\n%s" % (driver, pattern, done.stderr[-2000:]))
    inclusive, _, total = parse_callgrind(path)
    return json.loads(done.stdout.strip().splitlines()[-1]), inclusive, total


def inclusive_of(table, prefix):
    return sum(v for k, v in table.items() if k.startswith(prefix))


def measure(driver, count, out_dir):
    figures = {}
    for pattern, _ in PATTERNS:
        # The run with no packets holds the start and the end of the process: left out.
        _, _, empty = run(driver, pattern, 0, out_dir)
        workload, table, total = run(driver, pattern, count, out_dir)
        fed = workload["fed"]
        figures[pattern] = {
            "workload": workload,
            "process": (total - empty) / fed,
            "receive": inclusive_of(table, "(anonymous namespace)::receiveAll(") / fed,
            "admission": inclusive_of(table, "android::RTPParser::processRTPPacketFrom(") / fed,
        }
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--json")
    ap.add_argument("builds", nargs="+", help="label=driver, one or two")
    args = ap.parse_args()
    labels, results = [], []
    with tempfile.TemporaryDirectory(prefix="rtpts-callgrind-") as tmp:
        for item in args.builds:
            label, _, driver = item.partition("=")
            labels.append(label)
            results.append(measure(driver, args.count, tmp))
    print("Instructions per datagram fed (callgrind, %d packets per pattern)" % args.count)
    head = "%-12s %-21s" % ("pattern", "counted") + "".join("%20s" % l[-20:] for l in labels)
    if len(results) == 2:
        head += "%9s" % "change"
    print(head)
    for pattern, pattern_name in PATTERNS:
        for key, name in FIGURES:
            values = [r[pattern][key] for r in results]
            line = "%-12s %-21s" % (pattern_name, name) + "".join("%20.1f" % v for v in values)
            if len(values) == 2 and values[0] > 0:
                line += "%8.1f%%" % (100.0 * (values[1] - values[0]) / values[0])
            print(line)
    for label, r in zip(labels, results):
        for pattern, _ in PATTERNS:
            w = r[pattern]["workload"]
            if w["short_reads"] or w["dropped"] != w["packets"] - w["fed"]:
                print("warning: %s %s: %s" % (label, pattern, json.dumps(w)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(zip(labels, results)), f, indent=1)


if __name__ == "__main__":
    main()
