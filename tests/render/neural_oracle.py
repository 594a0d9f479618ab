#!/usr/bin/python3
"""The upscaler's network in numpy (train.py's own forward pass) over one
picture with the committed weights, tile by tile as the program runs it:
flat 16 x 16 tiles (patch range below 1.5/255) take the plain bilinear value.

  neural_oracle.py WEIGHTS.inc IN.gray WIDTH HEIGHT > OUT.f32   (2W x 2H little-endian f32)
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "upscaler_weights"))
import numpy as np  # noqa: E402
import train  # noqa: E402


def main():
    weights_path, picture, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    theta = train.read_table(weights_path).astype(np.float64)
    src = np.fromfile(picture, dtype=np.uint8).reshape(h, w).astype(np.float64) / 255.0
    padded = np.pad(src, 2, mode="edge")
    bil, lo, hi = train.bilinear_parts(src)
    out = train.forward(theta, padded[None], bil[None], lo[None], hi[None])[0]
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            patch = padded[ty:ty + 20, tx:tx + 20]
            if patch.max() - patch.min() < 1.5 / 255.0:
                out[ty:ty + 16, tx:tx + 16] = bil[ty:ty + 16, tx:tx + 16]
    full = np.zeros((2 * h, 2 * w))
    full[0::2, 0::2] = out[..., 0]
    full[0::2, 1::2] = out[..., 1]
    full[1::2, 0::2] = out[..., 2]
    full[1::2, 1::2] = out[..., 3]
    sys.stdout.buffer.write(full.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
