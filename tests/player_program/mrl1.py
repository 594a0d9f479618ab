#!/usr/bin/python3
"""An independent reader and writer of the resume ledger (MRL1).

  mrl1.py read LEDGER          prints one line per used slot, exit 1 if invalid
  mrl1.py write LEDGER LINES   writes a version 2 ledger from such lines
  mrl1.py write1 LEDGER LINES  the same as version 1 (48-byte entries)

A line: slot media_id file_size position duration audio subtitle last_use
count then the 32 bookmark times (version 2 only when reading).
"""
import struct
import sys

ENTRY = struct.Struct('<QQqqIIII32q')
ENTRY1 = struct.Struct('<QQqqIIII')


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def read(path):
    data = open(path, 'rb').read()
    if len(data) < 16 or data[:4] != b'MRL1':
        return 1
    version, checksum = struct.unpack_from('<IQ', data, 4)
    sizes = {2: 19472, 1: 3088}
    if sizes.get(version) != len(data) or fnv1a64(data[16:]) != checksum:
        return 1
    for slot in range(64):
        if version == 2:
            fields = ENTRY.unpack_from(data, 16 + slot * ENTRY.size)
        else:
            fields = ENTRY1.unpack_from(data, 16 + slot * ENTRY1.size) + (0,) * 32
        if fields[0] != 0:
            print(slot, *fields)
    return 0


def write(path, lines_path, version):
    body = bytearray(64 * (ENTRY.size if version == 2 else ENTRY1.size))
    for line in open(lines_path):
        values = [int(v) for v in line.split()]
        if not values:
            continue
        slot, fields = values[0], values[1:]
        fields += [0] * (8 + 32 - len(fields))
        if version == 2:
            ENTRY.pack_into(body, slot * ENTRY.size, *fields[:40])
        else:
            ENTRY1.pack_into(body, slot * ENTRY1.size, *fields[:8])
    with open(path, 'wb') as out:
        out.write(b'MRL1' + struct.pack('<IQ', version, fnv1a64(body)) + bytes(body))
    return 0


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        sys.exit(read(sys.argv[2]))
    sys.exit(write(sys.argv[2], sys.argv[3], 2 if sys.argv[1] == 'write' else 1))
