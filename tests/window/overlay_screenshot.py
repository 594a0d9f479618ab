# Reads a screenshot of the probe's window (import -window) with OpenCV and
# prints one JSON line: the box of pixels that differ from the probe's test
# pattern, the box of text ink (darkest channel above 148, white text over a
# dark pattern and panels) in the toast's band and in the palette's band
# right of its search icon, and the share of pixels that differ.
#   --scissor L,T,R,B (repeatable; right and bottom outside): "outside" counts
#     the pixels outside every scissor that differ from the pattern;
#   --ink L,T,R,B (right and bottom inside): "ink" is the box of text ink
#     within that box grown by 2 pixels.
import argparse
import json

import cv2
import numpy as np


def box_arg(text):
    v = [int(p) for p in text.split(",")]
    if len(v) != 4:
        raise argparse.ArgumentTypeError("L,T,R,B")
    return v


parser = argparse.ArgumentParser()
parser.add_argument("png")
parser.add_argument("--scissor", type=box_arg, action="append", default=[])
parser.add_argument("--ink", type=box_arg)
args = parser.parse_args()

img = cv2.imread(args.png)
h, w = img.shape[:2]
y, x = np.mgrid[0:h, 0:w]
expected = np.dstack([(x * 9 + y * 7) % 101, (x * 8 + y * 5) % 101, (x * 7 + y * 3) % 101]).astype(np.uint8)


def box(mask, x0=0, y0=0):
    ys, xs = np.nonzero(mask)
    if len(xs) == 0:
        return []
    return [int(xs.min()) + x0, int(ys.min()) + y0, int(xs.max()) + x0, int(ys.max()) + y0]


changed = np.any(img != expected, axis=2)
ink = img.min(axis=2) > 148
out = {"width": w, "height": h, "changed": box(changed), "changed_fraction": round(float(changed.mean()), 4),
       "toast_ink": box(ink[0:80]), "palette_ink": box(ink[90:180, 110:], 110, 90)}
if args.scissor:
    inside = np.zeros((h, w), dtype=bool)
    for l, t, r, b in args.scissor:
        inside[max(t, 0):max(b, 0), max(l, 0):max(r, 0)] = True
    out["outside"] = int(np.count_nonzero(changed & ~inside))
if args.ink:
    l, t, r, b = args.ink
    x0, y0 = max(l - 2, 0), max(t - 2, 0)
    out["ink"] = box(ink[y0:b + 3, x0:r + 3], x0, y0)
print(json.dumps(out, separators=(",", ":")))
