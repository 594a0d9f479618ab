#!/usr/bin/python3
"""Outside references for the view analyses' tests (numpy, OpenCV).

  views_oracle.py scharr BLOCKS_FILE        sums of cv2.Scharr over each 10x10 block's interior
  views_oracle.py expm W DT                 the follower's exact step, e^(A dt) for A = [[0,1],[-2w^2,-2w]]
  views_oracle.py spectrum FILE             power of windowed samples on a frequency grid
  views_oracle.py logtable                  the event camera's 4096 log entries
  views_oracle.py pq SIGNAL...              ST 2084 EOTF in nits
  views_oracle.py ego RAW W H               OpenCV's similarity motion between each pair
  views_oracle.py phase RAW W H             cv2.phaseCorrelate shift between each picture and the first
"""
import sys

import numpy as np


def scharr(path):
    import cv2
    blocks = np.fromfile(path, dtype=np.uint8).reshape(-1, 10, 10)
    for b in blocks:
        gx = cv2.Scharr(b, cv2.CV_16S, 1, 0).astype(np.int64)[1:9, 1:9]
        gy = cv2.Scharr(b, cv2.CV_16S, 0, 1).astype(np.int64)[1:9, 1:9]
        print(int((gx * gx).sum()), int((gy * gy).sum()), int((gx * gy).sum()))


def expm(w, dt):
    a = np.array([[0.0, 1.0], [-2.0 * w * w, -2.0 * w]])
    # Padé-free: the eigen-decomposition of a 2x2 with complex poles.
    values, vectors = np.linalg.eig(a * dt)
    m = (vectors @ np.diag(np.exp(values)) @ np.linalg.inv(vectors)).real
    print(" ".join("%.17g" % v for v in m.ravel()))


def spectrum(path):
    with open(path) as f:
        freqs, t, x = (np.array([float(v) for v in line.split()]) for line in f.read().splitlines()[:3])
    for f in freqs:
        z = np.sum(x * np.exp(-2j * np.pi * f * t))
        print("%.17g" % (abs(z) ** 2))


def logtable():
    i = np.arange(4096)
    v = np.clip((i / 16.0 - 16.0) / 219.0, 0.0, 1.0)
    # round half away from zero, as the engine's lround does
    raw = 1024.0 * np.log(v ** 2.2 + 1.0 / 64.0)
    table = np.sign(raw) * np.floor(np.abs(raw) + 0.5)
    print(" ".join(str(int(v)) for v in table))


def pq(signals):
    m1, m2 = 2610 / 16384, 2523 / 4096 * 128
    c1, c2, c3 = 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
    for s in signals:
        n = float(s) ** (1 / m2)
        print("%.17g" % (10000 * (max(n - c1, 0) / (c2 - c3 * n)) ** (1 / m1)))


def read_raw(path, w, h):
    data = np.fromfile(path, dtype=np.uint8)
    return data.reshape(-1, h, w)


def ego(path, w, h):
    import cv2
    pictures = read_raw(path, w, h)
    for n in range(1, len(pictures)):
        a, b = pictures[n - 1], pictures[n]
        points = cv2.goodFeaturesToTrack(a, maxCorners=400, qualityLevel=0.01, minDistance=8)
        moved, status, _ = cv2.calcOpticalFlowPyrLK(a, b, points, None, winSize=(21, 21), maxLevel=3)
        good = status.ravel() == 1
        src, dst = points[good].reshape(-1, 2), moved[good].reshape(-1, 2)
        # About the picture centre, as the engine measures rotation.
        centre = np.array([(w - 1) / 2.0, (h - 1) / 2.0])
        m, _ = cv2.estimateAffinePartial2D(src - centre, dst - centre, method=cv2.RANSAC, ransacReprojThreshold=1.0)
        print("%.6f %.6f %.8f" % (m[0, 2], m[1, 2], np.arctan2(m[1, 0], m[0, 0])))


def phase(path, w, h):
    import cv2
    pictures = read_raw(path, w, h).astype(np.float64)
    window = cv2.createHanningWindow((w, h), cv2.CV_64F)
    for p in pictures:
        (dx, dy), _ = cv2.phaseCorrelate(pictures[0], p, window)
        print("%.6f %.6f" % (dx, dy))


def main():
    mode = sys.argv[1]
    if mode == "scharr":
        scharr(sys.argv[2])
    elif mode == "expm":
        expm(float(sys.argv[2]), float(sys.argv[3]))
    elif mode == "spectrum":
        spectrum(sys.argv[2])
    elif mode == "logtable":
        logtable()
    elif mode == "pq":
        pq(sys.argv[2:])
    elif mode == "ego":
        ego(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "phase":
        phase(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
