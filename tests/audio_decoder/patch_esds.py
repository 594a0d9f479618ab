#!/usr/bin/python3
"""patch_esds.py IN.mp4 OUT.mp4 HEXBYTE...

Copies IN to OUT with the AudioSpecificConfig of its first 'mp4a' sample
entry replaced by the given bytes. The descriptors inside 'esds' and every
box around it are re-sized. The media data must lie before the movie box
(ffmpeg's default layout), so that no chunk offset moves."""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}


def descriptor(tag, body):
    # Sizes as ffmpeg writes them: four 7-bit bytes.
    n = len(body)
    size = bytes([0x80 | (n >> 21) & 0x7F, 0x80 | (n >> 14) & 0x7F, 0x80 | (n >> 7) & 0x7F, n & 0x7F])
    return bytes([tag]) + size + body


def read_descriptor(data, at):
    tag = data[at]
    at += 1
    size = 0
    for _ in range(4):
        b = data[at]
        at += 1
        size = (size << 7) | (b & 0x7F)
        if not b & 0x80:
            break
    return tag, data[at:at + size], at + size


def patch_esds(payload, config):
    version_flags = payload[:4]
    tag, es, _ = read_descriptor(payload, 4)
    assert tag == 3, "no ES descriptor"
    head = es[:3]
    assert es[2] & 0xE0 == 0, "ES descriptor flags are not handled"
    tag, dc, after_dc = read_descriptor(es, 3)
    assert tag == 4, "no decoder config descriptor"
    tag, _, _ = read_descriptor(dc, 13)
    assert tag == 5, "no decoder specific info"
    new_dc = descriptor(4, dc[:13] + descriptor(5, config))
    return version_flags + descriptor(3, head + new_dc + es[after_dc:])


def boxes(data, start, end):
    at = start
    while at < end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        assert size >= 8, "box sizes of 0 or 1 are not handled"
        yield at, size, kind
        at += size


def rewrite(data, start, end, config, seen_mdat):
    out = b""
    for at, size, kind in boxes(data, start, end):
        body = data[at + 8:at + size]
        if kind == b"mdat":
            seen_mdat[0] = True
        if kind == b"moov":
            assert seen_mdat[0], "the movie box comes first: chunk offsets would move"
        if kind in CONTAINERS:
            body = rewrite(data, at + 8, at + size, config, seen_mdat)
        elif kind == b"stsd":
            # Full box header and entry count, then the sample entries.
            body = data[at + 8:at + 16] + rewrite(data, at + 16, at + size, config, seen_mdat)
        elif kind == b"mp4a":
            # 28 bytes of audio sample entry before its child boxes.
            body = data[at + 8:at + 36] + rewrite(data, at + 36, at + size, config, seen_mdat)
        elif kind == b"esds":
            body = patch_esds(body, config)
        out += struct.pack(">I4s", 8 + len(body), kind) + body
    return out


def main():
    src, dst = sys.argv[1], sys.argv[2]
    config = bytes(int(x, 16) for x in sys.argv[3:])
    data = open(src, "rb").read()
    patched = rewrite(data, 0, len(data), config, [False])
    open(dst, "wb").write(patched)


if __name__ == "__main__":
    main()
