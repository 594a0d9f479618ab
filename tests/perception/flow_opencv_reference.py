"""Outside reference for the motion flow tests: OpenCV's dense DIS flow.

flow_opencv_reference.py GRAY.raw WIDTH HEIGHT LAG
For every picture n >= LAG, the flow from picture n - LAG to n; prints one
line per pair: "n median_dx median_dy relative_rate", displacements in pixels
over the LAG pictures and the relative zoom rate per picture from a
least-squares affine fit of the whole field (ln of the scale over LAG).
"""
import math
import sys

import cv2
import numpy as np


def main():
    path, width, height, lag = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    frames = np.fromfile(path, np.uint8).reshape(-1, height, width)
    dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    # Leave out a border where the flow has no support.
    m = 24
    xs, ys = xs[m:-m, m:-m].ravel(), ys[m:-m, m:-m].ravel()
    design = np.stack([np.ones_like(xs), xs, ys], axis=1)
    for n in range(lag, len(frames)):
        flow = dis.calc(frames[n - lag], frames[n], None)
        fx = flow[m:-m, m:-m, 0].ravel().astype(np.float64)
        fy = flow[m:-m, m:-m, 1].ravel().astype(np.float64)
        ax = np.linalg.lstsq(design, fx, rcond=None)[0]
        ay = np.linalg.lstsq(design, fy, rcond=None)[0]
        # Displacement d = (s - 1)(x - c): the mean of the two diagonal
        # gradients is s - 1.
        scale = 1.0 + 0.5 * (ax[1] + ay[2])
        rate = math.log(scale) / lag if scale > 0 else float("nan")
        print("%d %.6f %.6f %.8f" % (n, float(np.median(fx)), float(np.median(fy)), rate))


if __name__ == "__main__":
    main()
