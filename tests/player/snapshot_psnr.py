#!/usr/bin/python3
"""PSNR of a snapshot BMP against ffmpeg's rgb24 decode of the frame shown
at the snapshot's picture time: snapshot_psnr.py CLIP BMP PTS_100NS.
Prints the PSNR in dB (inf for equal pictures), or a reason and exit 1."""
import math
import subprocess
import sys

import numpy as np


def read_bmp(path):
    data = open(path, 'rb').read()
    if data[:2] != b'BM':
        sys.exit('not a BMP')
    offset = int.from_bytes(data[10:14], 'little')
    width = int.from_bytes(data[18:22], 'little', signed=True)
    height = int.from_bytes(data[22:26], 'little', signed=True)
    bits = int.from_bytes(data[28:30], 'little')
    if bits != 24 or height >= 0:
        sys.exit('not a top-down 24-bit BMP')
    height = -height
    stride = (width * 3 + 3) // 4 * 4
    rows = np.frombuffer(data, np.uint8, stride * height, offset).reshape(height, stride)
    return rows[:, :width * 3].reshape(height, width, 3)[:, :, ::-1]  # B, G, R -> R, G, B


def main():
    clip, bmp, pts = sys.argv[1], sys.argv[2], int(sys.argv[3])
    shot = read_bmp(bmp)
    times = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
                            'frame=best_effort_timestamp_time', '-of', 'csv=p=0', clip],
                           check=True, capture_output=True, text=True).stdout.split()
    times = [float(t.strip(',')) for t in times if t.strip(',')]
    index = min(range(len(times)), key=lambda i: abs(times[i] - pts / 1e7))
    h, w = shot.shape[:2]
    raw = subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-i', clip, '-map', '0:v:0', '-vf',
                          'select=eq(n\\,%d),scale=in_range=tv:out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int' % index, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
                         check=True, capture_output=True).stdout
    if len(raw) != w * h * 3:
        sys.exit('ffmpeg gave %d bytes for a %dx%d snapshot' % (len(raw), w, h))
    ref = np.frombuffer(raw, np.uint8).reshape(h, w, 3)
    mse = np.mean((ref.astype(np.float64) - shot.astype(np.float64)) ** 2)
    print('inf' if mse == 0 else '%.2f' % (10 * math.log10(255 * 255 / mse)))


main()
