#!/usr/bin/python3
"""Prints ffmpeg's trace_headers log of a raw H.264 or HEVC stream in a form
the video tests read line by line:
  U <unit name>            a NAL unit starts (units of the extradata are left out)
  E <bit> <name> <value>   one syntax element with its bit position in the unit
Usage: trace_headers.py FILE
"""
import re
import subprocess
import sys

line_re = re.compile(r"^\[trace_headers @ [0-9a-fx]+\] (.*)$")
element_re = re.compile(r"^(\d+)\s+(\S+)\s+[01]+ = (-?\d+)$")


def main():
    log = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostdin", "-i", sys.argv[1], "-c:v", "copy",
         "-bsf:v", "trace_headers", "-f", "null", "-"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True).stderr.decode("utf-8", "replace")
    in_packets = False
    out = []
    for raw in log.splitlines():
        # Progress lines share the stream with the trace; the trace part follows a '['.
        start = raw.find("[trace_headers @")
        if start < 0:
            continue
        m = line_re.match(raw[start:])
        if not m:
            continue
        text = m.group(1).strip()
        if text.startswith("Packet:"):
            in_packets = True
            continue
        if not in_packets:
            continue
        e = element_re.match(text)
        if e:
            out.append("E %s %s %s" % (e.group(1), e.group(2), e.group(3)))
        elif text and not text[0].isdigit():
            out.append("U " + text)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
