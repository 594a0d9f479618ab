#!/usr/bin/python3
"""Predicts the scene marks of a clip from ffprobe's view of it.

Usage: scene_marks_oracle.py MEDIA [SRT]

Reads the video stream's packets with ffprobe (flags and sizes), keeps the
keyframes, and applies the marking rules: the median keyframe interval in
10 ms bins, a structure cut where a keyframe comes at less than three
quarters of the median after its predecessor or its size is at least 1.8x or
below 0.55x the previous keyframe's, and a dialogue mark where a cue starts
more than 4 s after every earlier cue has ended (at the latest keyframe
before it when that keyframe is after the pause began). Marks closer than
1 s to an earlier one are dropped. Prints "mark TIME KIND" lines (100 ns,
kind 0 structure, 1 dialogue), then "structure_cuts N", "dialogue_marks N"
and "median N".
"""
import json
import re
import subprocess
import sys

UNIT = 10_000_000


def keyframes(path):
    out = subprocess.run(
        ['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries', 'packet=pts_time,flags,size',
         '-of', 'json', path], check=True, capture_output=True, text=True).stdout
    rows = [p for p in json.loads(out)['packets'] if 'K' in p['flags']]
    rows = [(round(float(p['pts_time']) * UNIT), int(p['size'])) for p in rows]
    return sorted(rows)


def cues(path):
    spans = []
    stamp = r'(\d+):(\d+):(\d+)[,.](\d+)'
    for m in re.finditer(stamp + r'\s*-->\s*' + stamp, open(path, encoding='utf-8').read()):
        g = [int(x) for x in m.groups()]
        start = ((g[0] * 60 + g[1]) * 60 + g[2]) * UNIT + g[3] * 10_000
        end = ((g[4] * 60 + g[5]) * 60 + g[6]) * UNIT + g[7] * 10_000
        spans.append((start, end))
    return sorted(spans)


def main():
    sync = keyframes(sys.argv[1])
    spans = cues(sys.argv[2]) if len(sys.argv) > 2 else []
    bins = [0] * 2000
    intervals = 0
    for (a, _), (b, _) in zip(sync, sync[1:]):
        if b - a > 0:
            bins[min((b - a) // 100_000, 1999)] += 1
            intervals += 1
    median = 0
    if intervals >= 3:
        running = 0
        for i, n in enumerate(bins):
            running += n
            if 2 * running >= intervals:
                median = i * 100_000 + 50_000
                break
    marks = []

    def add(t, kind):
        if all(abs(t - m) >= UNIT for m, _ in marks):
            marks.append((t, kind))

    cuts = 0
    for (pt, ps), (t, s) in zip(sync, sync[1:]):
        if t <= 0:
            continue
        early = median > 0 and 0 < t - pt and 4 * (t - pt) < 3 * median
        jump = s and ps and (10 * s >= 18 * ps or 100 * s < 55 * ps)
        if early or jump:
            cuts += 1
            add(t, 0)
    dialogue = 0
    latest_end = 0
    for start, end in spans:
        if start - latest_end > 40_000_000:
            before = [t for t, _ in sync if t <= start]
            t = before[-1] if before and before[-1] > latest_end else start
            if t > 0:
                dialogue += 1
                add(t, 1)
        latest_end = max(latest_end, end)
    for t, kind in sorted(marks):
        print('mark', t, kind)
    print('structure_cuts', cuts)
    print('dialogue_marks', dialogue)
    print('median', median)


if __name__ == '__main__':
    main()
