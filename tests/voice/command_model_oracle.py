"""Unpacks command_model.bin with numpy, independently of the engine: kept
frames from the codes, linear interpolation between kept frames, deltas, int8
quantisation. Writes the int8 values of every frame to OUT.

  command_model_oracle.py command_model.bin FEATURE_SCALE OUT
"""
import struct
import sys

import numpy as np


def main():
    data = open(sys.argv[1], "rb").read()
    scale = np.float32(sys.argv[2])
    _, templates, mask, codes, bits, dequantisation, thresholds, _ = struct.unpack_from("<4s7I", data)
    at = 32
    rows = np.frombuffer(data, dtype="<u1", count=4 * templates, offset=at).reshape(-1, 4)
    at += 4 * templates
    keep = np.unpackbits(np.frombuffer(data, dtype=np.uint8, count=mask, offset=at), bitorder="little")
    at += mask
    code = np.frombuffer(data, dtype=np.uint8, count=codes, offset=at).reshape(-1, 6)
    at += codes
    table = np.frombuffer(data, dtype="<f4", count=dequantisation, offset=at).reshape(6, 256)
    out = []
    frame, kept = 0, 0
    for row in rows:
        count = int(row[2])
        values = np.zeros((count, 6), dtype=np.float32)
        stored = [j for j in range(count) if keep[frame + j]]
        for j in stored:
            values[j] = table[np.arange(6), code[kept]]
            kept += 1
        for i, j in zip(stored, stored[1:]):
            for m in range(i + 1, j):
                a = np.float32(m - i) / np.float32(j - i)
                values[m] = (np.float32(1) - a) * values[i] + a * values[j]
        nxt = np.minimum(np.arange(count) + 1, count - 1)
        prv = np.maximum(np.arange(count) - 1, 0)
        deltas = np.float32(0.3) * (values[nxt] - values[prv])
        full = np.concatenate([values, deltas], axis=1) / scale
        steps = np.clip(full, -127, 127).astype(np.float64)  # rounding in double is exact
        out.append((np.sign(steps) * np.floor(np.abs(steps) + 0.5)).astype(np.int8))
        frame += count
    np.concatenate(out).tofile(sys.argv[3])


main()
