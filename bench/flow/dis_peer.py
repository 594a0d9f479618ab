"""OpenCV's DIS optical flow on the benchmark's pictures, one thread.

dis_peer.py GRAY.raw WIDTH HEIGHT PICTURES: times calc() between consecutive
pictures (cycling through the file) at the ultrafast and fast presets and
prints ms per picture: mean, p50, p99.
"""
import sys
import time

import cv2
import numpy as np


def main():
    path, width, height, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    frames = np.fromfile(path, np.uint8).reshape(-1, height, width)
    cv2.setNumThreads(1)
    for name, preset in (("ultrafast", cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST),
                         ("fast", cv2.DISOPTICAL_FLOW_PRESET_FAST)):
        dis = cv2.DISOpticalFlow_create(preset)
        ms = []
        n = len(frames)
        runs = max(10, count // 3 if width > 1000 else count)
        for i in range(runs + 2):
            a, b = frames[i % n], frames[(i + 1) % n]
            t0 = time.perf_counter()
            dis.calc(a, b, None)
            t1 = time.perf_counter()
            if i >= 2:
                ms.append((t1 - t0) * 1000.0)
        ms.sort()
        mean = sum(ms) / len(ms)
        p50 = ms[int(0.5 * (len(ms) - 1) + 0.5)]
        p99 = ms[int(0.99 * (len(ms) - 1) + 0.5)]
        print("OpenCV %s DIS %-9s %4dx%-4d         mean %.3f ms  p50 %.3f ms  p99 %.3f ms  (%d pictures)"
              % (cv2.__version__, name, width, height, mean, p50, p99, len(ms)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
