#!/usr/bin/python3
"""Copies an audio file with one bit flipped inside one packet of its first
audio stream, picked so that ffmpeg's decoder refuses that packet (a flip
the decoder does not notice proves nothing): damage_packet.py IN OUT.
Packets from the middle of the file on are tried, each from its middle
byte on; the packet, byte and bit taken are printed."""
import json
import os
import subprocess
import sys


def packets(path):
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "packet=pos,size", "-of", "json", path],
                          check=True, capture_output=True, text=True).stdout
    return [(int(p["pos"]), int(p["size"])) for p in json.loads(text)["packets"] if "pos" in p]


def refused(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True)
    return "Error while decoding" in r.stderr or "Invalid data" in r.stderr


def main():
    source, target = sys.argv[1], sys.argv[2]
    data = open(source, "rb").read()
    found = packets(source)
    trial = target + ".part"
    for index in range(len(found) // 2, len(found) - 2):
        pos, size = found[index]
        for offset in list(range(size // 2, size)) + list(range(1, size // 2)):
            for bit in (0x80, 0x10, 0x01):
                damaged = bytearray(data)
                damaged[pos + offset] ^= bit
                open(trial, "wb").write(damaged)
                if refused(trial):
                    os.replace(trial, target)
                    print(f"packet {index}, byte {offset} of {size}, bit 0x{bit:02X}")
                    return 0
    os.remove(trial)
    print("no single flipped bit makes the decoder refuse a packet", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
