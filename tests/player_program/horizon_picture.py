#!/usr/bin/python3
"""The synthetic horizon picture written independently with numpy (cos and
sin from Python's math), to OUT as w x h gray bytes.

Usage: horizon_picture.py ANGLE W H OUT
"""
import math
import sys

import numpy as np


def lattice(v):
    v = v & 0xFFFFFFFF
    v ^= v >> 16
    v = (v * 0x7FEB352D) & 0xFFFFFFFF
    v ^= v >> 15
    v = (v * 0x846CA68B) & 0xFFFFFFFF
    v ^= v >> 16
    return (v % 181).astype(np.float64)


def value_noise(x, y, seed):
    fxf, fyf = np.floor(x), np.floor(y)
    ix = fxf.astype(np.int64) & 0xFFFFFFFF
    iy = fyf.astype(np.int64) & 0xFFFFFFFF
    fx, fy = x - fxf, y - fyf
    base = (ix * 7919 + seed + iy * 104729) & 0xFFFFFFFF
    v00, v10 = lattice(base), lattice(base + 7919)
    v01, v11 = lattice(base + 104729), lattice(base + 112648)
    top = v00 + (v10 - v00) * fx
    bottom = v01 + (v11 - v01) * fx
    return top + (bottom - top) * fy


def scene(rx, ry, w, h):
    value = (value_noise(rx / 120.0, ry / 60.0, 5) / 180.0 - 0.5) * 15.0 + 185.0
    decided = np.zeros(rx.shape, dtype=bool)
    ground = ry >= 0.45 * h
    value = np.where(ground, value_noise(rx / 7.0, ry / 7.0, 9) * 0.45 + 70.0, value)
    decided |= ground
    for left, right, top in ((0.12, 0.24, 0.22), (0.55, 0.63, 0.30), (0.78, 0.92, 0.26)):
        left, right, top = left * w, right * w, top * h
        inside = ~decided & (rx >= left) & (rx < right) & (ry >= top)
        k = np.floor((rx - left) / (0.02 * w))
        m = np.floor((ry - top) / (0.03 * h))
        lit = (np.mod(k, 2) == 1) & (np.mod(m, 2) == 1)
        value = np.where(inside, np.where(lit, 150.0, 45.0), value)
        decided |= inside
    return value


def picture(angle, w, h):
    c, s = math.cos(angle * math.pi / 180.0), math.sin(angle * math.pi / 180.0)
    cx, cy = w / 2.0, h / 2.0
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    total = np.zeros((h, w))
    for j in range(4):
        for i in range(4):
            px = xs + 0.125 + 0.25 * i - cx
            py = ys + 0.125 + 0.25 * j - cy
            total += scene(py * s + px * c + cx, py * c - px * s + cy, float(w), float(h))
    average = total / 16.0
    padded = np.pad(average, 1, mode='edge')
    kernel = ((1, 2, 1), (2, 4, 2), (1, 2, 1))
    smooth = np.zeros((h, w))
    for dy in range(3):
        for dx in range(3):
            smooth += kernel[dy][dx] * padded[dy:dy + h, dx:dx + w]
    value = smooth / 16.0
    # Halves away from zero; every value here is positive.
    whole = np.floor(value)
    rounded = whole + (value - whole >= 0.5)
    return np.clip(rounded, 0, 255).astype(np.uint8)


if __name__ == '__main__':
    angle, w, h = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    picture(angle, w, h).tofile(sys.argv[4])
