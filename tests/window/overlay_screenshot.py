# Reads a screenshot of the probe's window (import -window) with OpenCV and
# prints one JSON line: the box of pixels that differ from the probe's test
# pattern, the box of text ink (darkest channel above 148, white text over a
# dark pattern and panels) in the toast's band and in the palette's band
# right of its search icon.
import json
import sys

import cv2
import numpy as np

img = cv2.imread(sys.argv[1])
h, w = img.shape[:2]
y, x = np.mgrid[0:h, 0:w]
expected = np.dstack([(x * 9 + y * 7) % 101, (x * 8 + y * 5) % 101, (x * 7 + y * 3) % 101]).astype(np.uint8)


def box(mask, x0=0, y0=0):
    ys, xs = np.nonzero(mask)
    if len(xs) == 0:
        return []
    return [int(xs.min()) + x0, int(ys.min()) + y0, int(xs.max()) + x0, int(ys.max()) + y0]


ink = img.min(axis=2) > 148
print(json.dumps({"width": w, "height": h, "changed": box(np.any(img != expected, axis=2)),
                  "toast_ink": box(ink[0:80]), "palette_ink": box(ink[90:180, 110:], 110, 90)}, separators=(",", ":")))
