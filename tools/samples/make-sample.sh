#!/usr/bin/env bash
# Regenerates sample.ts: 8 s of test-pattern H.264 video and a 440 Hz AAC tone in a
# constant-rate (1.8 Mbit/s) transport stream, so the PCRs pace a real-time send evenly.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 8 \
  -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
  -b:v 1500k -maxrate 1500k -bufsize 1500k -g 50 \
  -c:a aac -b:a 96k \
  -f mpegts -muxrate 1800k -metadata service_name="rtpts sample" sample.ts
