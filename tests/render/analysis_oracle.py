"""numpy oracle of the conversion set's analysis passes on a raw NV12 picture.

analysis_oracle.py PICTURE WIDTH HEIGHT prints, one value a line:
  the luma grid (cell 7, every cell's rounded mean, partial cells clipped),
  the cell statistics of the rectangle below (13 x 9 cells, Y U V),
  the tile statistics of the same rectangle (5 x 5 tiles, 7 values each).
analysis_oracle.py PICTURE WIDTH HEIGHT --cells X0 Y0 X1 Y1 COLS ROWS prints
only the cell statistics of that rectangle.
"""
import sys

import numpy as np

path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = np.fromfile(path, np.uint8)
Y = raw[: w * h].reshape(h, w).astype(np.float64)
C = raw[w * h :].reshape(h // 2, w // 2, 2).astype(np.float64)
RECT = (3.3, 2.7, 301.9, 170.2)


def coverage(lo, hi, n):
    """Row i: how much of sample k lies inside [lo[i], hi[i]), clamped to 0..n."""
    lo = np.clip(lo, 0, n)[:, None]
    hi = np.clip(hi, 0, n)[:, None]
    k = np.arange(n)[None, :]
    return np.clip(np.minimum(k + 1, hi) - np.maximum(k, lo), 0, None)


def area_means(plane, x0, y0, x1, y1):
    wx = coverage(x0, x1, plane.shape[1])
    wy = coverage(y0, y1, plane.shape[0])
    return (wy @ plane @ wx.T) / (wy.sum(1)[:, None] * wx.sum(1)[None, :])


if len(sys.argv) > 4 and sys.argv[4] == "--cells":
    # Only the cell statistics (Y U V a line) of X0 Y0 X1 Y1 in COLS x ROWS cells.
    x0, y0, x1, y1 = (float(v) for v in sys.argv[5:9])
    n_cols, n_rows = int(sys.argv[9]), int(sys.argv[10])
    xs = x0 + (x1 - x0) * np.arange(n_cols + 1) / n_cols
    ys = y0 + (y1 - y0) * np.arange(n_rows + 1) / n_rows
    a, b, c_, d = xs[:-1], xs[1:], ys[:-1], ys[1:]
    planes = (area_means(Y, a, c_, b, d), area_means(C[..., 0], a / 2, c_ / 2, b / 2, d / 2),
              area_means(C[..., 1], a / 2, c_ / 2, b / 2, d / 2))
    for r in range(n_rows):
        for c in range(n_cols):
            print(*(p[r, c] for p in planes))
    sys.exit(0)

cell = 7
cols, rows = -(-w // cell), -(-h // cell)
words = -(-cols // 4)
for r in range(rows):
    for c in range(words * 4):
        block = Y[r * cell : (r + 1) * cell, c * cell : (c + 1) * cell]
        print(int(np.floor(block.mean() + 0.5)) if block.size else 0)

x0, y0, x1, y1 = RECT
for n_cols, n_rows, name in ((13, 9, "cells"), (5, 5, "tiles")):
    xs = x0 + (x1 - x0) * np.arange(n_cols + 1) / n_cols
    ys = y0 + (y1 - y0) * np.arange(n_rows + 1) / n_rows
    a, b, c_, d = xs[:-1], xs[1:], ys[:-1], ys[1:]
    luma = area_means(Y, a, c_, b, d)
    u = area_means(C[..., 0], a / 2, c_ / 2, b / 2, d / 2)
    v = area_means(C[..., 1], a / 2, c_ / 2, b / 2, d / 2)
    if name == "cells":
        for r in range(n_rows):
            for c in range(n_cols):
                print(luma[r, c], u[r, c], v[r, c])
    else:
        sh = [area_means(Y, a + dx, c_ + dy, b + dx, d + dy) for dx, dy in ((0.5, 0), (-0.5, 0), (0, 0.5), (0, -0.5))]
        for r in range(n_rows):
            for c in range(n_cols):
                print(luma[r, c], *(s[r, c] for s in sh), u[r, c], v[r, c])
