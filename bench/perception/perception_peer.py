"""OpenCV peers of the perception benchmark, one thread.

perception_peer.py BIG.raw BW BH SMALL.raw SW SH RUNS: prints "name microseconds"
(the median of RUNS) for two Scharr passes over the big picture, the feature
tracking and similarity fit between the first two small pictures, and a
normalised template match of a 16x16 patch over a 36x36 square.
"""
import sys
import time

import cv2
import numpy as np


def median_us(f, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append((time.perf_counter() - t0) * 1e6)
    times.sort()
    return times[len(times) // 2]


def main():
    big_path, bw, bh = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    small_path, sw, sh, runs = sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
    cv2.setNumThreads(1)
    big = np.fromfile(big_path, np.uint8).reshape(bh, bw)
    small = np.fromfile(small_path, np.uint8).reshape(-1, sh, sw)
    a, b = small[0], small[1]

    def scharr():
        cv2.Scharr(big, cv2.CV_16S, 1, 0)
        cv2.Scharr(big, cv2.CV_16S, 0, 1)

    def ego():
        points = cv2.goodFeaturesToTrack(a, maxCorners=400, qualityLevel=0.01, minDistance=8)
        moved, status, _ = cv2.calcOpticalFlowPyrLK(a, b, points, None, winSize=(21, 21), maxLevel=3)
        good = status.ravel() == 1
        cv2.estimateAffinePartial2D(points[good], moved[good], method=cv2.RANSAC, ransacReprojThreshold=1.0)

    square = b[sh // 2 - 18:sh // 2 + 18, sw // 2 - 18:sw // 2 + 18].copy()
    patch = a[sh // 2 - 8:sh // 2 + 8, sw // 2 - 8:sw // 2 + 8].copy()

    def match():
        cv2.matchTemplate(square, patch, cv2.TM_CCOEFF_NORMED)

    print("scharr %.3f" % median_us(scharr, runs))
    print("ego %.3f" % median_us(ego, runs))
    print("match %.3f" % median_us(match, runs * 20))


if __name__ == "__main__":
    main()
