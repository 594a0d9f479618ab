#!/usr/bin/python3
"""Trains the neural upscaler's weights and writes neural_upscaler_weights.inc.

The network is the upscaler shader's, exactly: on luma in 0..1, a 3x3
convolution into 16 maps and a 3x3 convolution into 8 features (both with a
leaky rectifier of slope 0.1), a 1x1 layer into 4 residuals, one per output
sub-pixel, added to the 2x bilinear value (weights 9/16, 3/16, 3/16, 1/16)
and limited to the range of its four source pixels. The source is padded by
replicating its edge two pixels wide, as the shader's apron does.

Pictures come from ffmpeg's lavfi sources; each is halved with ffmpeg's area
scaler, and the network learns to give back the original. testsrc2,
mandelbrot, cellauto, life and smptehdbars train; sierpinski and mptestsrc
are held out and only measured. The sources that fill at random get a
fixed seed, so the pictures are the same on every run. Nothing is downloaded. float64 throughout,
one BLAS thread and a fixed seed, so a run gives the same bits again.

  train.py [--out FILE]   train and write the table (default: the engine's)
  train.py --check        train again and compare with the committed table
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import argparse
import hashlib
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.normpath(os.path.join(HERE, "..", "..", "engine", "render", "neural_upscaler_weights.inc"))

# (lavfi source, width, height, frames)
TRAINING = [
    ("testsrc2=size=320x240:rate=1", 320, 240, 3),
    ("mandelbrot=size=320x240:rate=4", 320, 240, 3),
    ("cellauto=size=320x240:rate=8:seed=7", 320, 240, 3),
    ("life=size=320x240:rate=8:mold=10:seed=7", 320, 240, 3),
    ("smptehdbars=size=320x240", 320, 240, 1),
]
HELD_OUT = [
    ("sierpinski=size=320x240:rate=1:seed=7", 320, 240, 1),
    ("mptestsrc=test=ring1", 512, 512, 1),
    ("mptestsrc=test=ring2", 512, 512, 1),
]

SEED = 1356
STEPS = 3000
BATCH = 12
PATCH = 24  # source pixels a side of one training patch
LEARNING_RATE = 2e-3
SLOPE = 0.1
COUNT = 1356


def ffmpeg_luma(source, width, height, frames, halve):
    vf = "format=gray"
    if halve:
        vf += ",scale=iw/2:ih/2:flags=area"
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-frames:v", str(frames),
           "-vf", vf, "-f", "rawvideo", "-"]
    raw = subprocess.run(cmd, check=True, capture_output=True).stdout
    w, h = (width // 2, height // 2) if halve else (width, height)
    if len(raw) != w * h * frames:
        sys.exit("train.py: ffmpeg gave %d bytes for %s, not %d" % (len(raw), source, w * h * frames))
    return np.frombuffer(raw, dtype=np.uint8).reshape(frames, h, w), raw


def pictures(sources, digest):
    out = []
    for source, width, height, frames in sources:
        full, raw_full = ffmpeg_luma(source, width, height, frames, False)
        half, raw_half = ffmpeg_luma(source, width, height, frames, True)
        digest.update(raw_full)
        digest.update(raw_half)
        for f in range(frames):
            out.append((source, half[f].astype(np.float64) / 255.0, full[f].astype(np.float64) / 255.0))
    return out


def bilinear_parts(src):
    """Per source pixel: the four sub-pixels' bilinear values and the range of
    each one's four source pixels, as (H, W, 4) arrays (TL, TR, BL, BR)."""
    p = np.pad(src, 1, mode="edge")
    h, w = src.shape
    c = p[1:h + 1, 1:w + 1]
    bil, lo, hi = [], [], []
    for dy in (-1, 1):
        for dx in (-1, 1):
            horiz = p[1:h + 1, 1 + dx:w + 1 + dx]
            vert = p[1 + dy:h + 1 + dy, 1:w + 1]
            diag = p[1 + dy:h + 1 + dy, 1 + dx:w + 1 + dx]
            bil.append(c * (9.0 / 16.0) + horiz * (3.0 / 16.0) + vert * (3.0 / 16.0) + diag * (1.0 / 16.0))
            four = np.stack([c, horiz, vert, diag])
            lo.append(four.min(axis=0))
            hi.append(four.max(axis=0))
    return np.stack(bil, -1), np.stack(lo, -1), np.stack(hi, -1)


def subpixels(full):
    return np.stack([full[0::2, 0::2], full[0::2, 1::2], full[1::2, 0::2], full[1::2, 1::2]], -1)


def windows(x):
    """(N, H, W, C) -> (N, H-2, W-2, C*9), channel-major then the 3x3 taps in row order."""
    v = np.lib.stride_tricks.sliding_window_view(x, (3, 3), axis=(1, 2))  # (N, H-2, W-2, C, 3, 3)
    n, h, w, c = v.shape[:4]
    return v.reshape(n, h, w, c * 9)


def unwindows(d, c):
    """Adjoint of windows: (N, H, W, C*9) -> (N, H+2, W+2, C)."""
    n, h, w, _ = d.shape
    d = d.reshape(n, h, w, c, 3, 3)
    out = np.zeros((n, h + 2, w + 2, c))
    for ty in range(3):
        for tx in range(3):
            out[:, ty:ty + h, tx:tx + w, :] += d[:, :, :, :, ty, tx]
    return out


def unpack(theta):
    w1 = theta[0:144].reshape(16, 9)
    b1 = theta[144:160]
    w2 = theta[160:1312].reshape(8, 144)
    b2 = theta[1312:1320]
    w3 = theta[1320:1352].reshape(4, 8)
    b3 = theta[1352:1356]
    return w1, b1, w2, b2, w3, b3


def forward(theta, padded, bil, lo, hi, keep=False):
    """padded: (N, H+4, W+4) source with its 2-pixel apron; the rest (N, H, W, 4)."""
    w1, b1, w2, b2, w3, b3 = unpack(theta)
    c1 = windows(padded[..., None])
    z1 = c1 @ w1.T + b1
    a1 = np.where(z1 > 0, z1, SLOPE * z1)
    c2 = windows(a1)
    z2 = c2 @ w2.T + b2
    a2 = np.where(z2 > 0, z2, SLOPE * z2)
    r = a2 @ w3.T + b3
    raw = bil + r
    out = np.minimum(np.maximum(raw, lo), hi)
    if keep:
        return out, (c1, z1, c2, z2, a2, raw)
    return out


def gradient(theta, padded, bil, lo, hi, target, scale):
    """Loss and gradient of the mean squared error, each patch's weighted by `scale` (N,)."""
    w1, b1, w2, b2, w3, b3 = unpack(theta)
    out, (c1, z1, c2, z2, a2, raw) = forward(theta, padded, bil, lo, hi, keep=True)
    diff = out - target
    s = scale[:, None, None, None]
    loss = np.mean(s * diff * diff)
    d = 2.0 * s * diff / diff.size
    d = d * ((raw >= lo) & (raw <= hi))
    g = np.zeros_like(theta)
    g[1320:1352] = np.einsum("nhwj,nhwi->ji", d, a2).ravel()
    g[1352:1356] = d.sum(axis=(0, 1, 2))
    da2 = d @ w3
    dz2 = da2 * np.where(z2 > 0, 1.0, SLOPE)
    g[160:1312] = np.einsum("nhwk,nhwc->kc", dz2, c2).ravel()
    g[1312:1320] = dz2.sum(axis=(0, 1, 2))
    da1 = unwindows(dz2 @ w2, 16)
    dz1 = da1 * np.where(z1 > 0, 1.0, SLOPE)
    g[0:144] = np.einsum("nhwk,nhwc->kc", dz1, c1).ravel()
    g[144:160] = dz1.sum(axis=(0, 1, 2))
    return loss, g


def prepare(pics):
    prepared = []
    for name, half, full in pics:
        bil, lo, hi = bilinear_parts(half)
        target = subpixels(full)
        prepared.append((name, np.pad(half, 2, mode="edge"), bil, lo, hi, target))
    return prepared


def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return 10.0 * np.log10(1.0 / mse)


def train(prepared):
    rng = np.random.default_rng(SEED)
    theta = np.zeros(COUNT)
    theta[0:144] = rng.normal(0.0, np.sqrt(2.0 / 9.0), 144)
    theta[160:1312] = rng.normal(0.0, np.sqrt(2.0 / 144.0), 1152)
    # Layer 3 starts at zero: training starts from the plain bilinear picture.
    relative = [1.0 / max(np.mean((p[2] - p[5]) ** 2), 1e-6) for p in prepared]
    m = np.zeros(COUNT)
    v = np.zeros(COUNT)
    beta1, beta2 = 0.9, 0.999
    for step in range(1, STEPS + 1):
        batch = [[], [], [], [], [], []]
        for _ in range(BATCH):
            pick = int(rng.integers(len(prepared)))
            _, padded, bil, lo, hi, target = prepared[pick]
            # Each picture's error counts relative to bilinear's on it, so
            # that binary cell pictures (errors of 6 dB) do not drown the
            # smooth ones and the network must gain on every kind.
            batch[5].append(relative[pick])
            h, w = bil.shape[:2]
            y = int(rng.integers(h - PATCH + 1))
            x = int(rng.integers(w - PATCH + 1))
            batch[0].append(padded[y:y + PATCH + 4, x:x + PATCH + 4])
            for k, a in enumerate((bil, lo, hi, target)):
                batch[k + 1].append(a[y:y + PATCH, x:x + PATCH])
        arrays = [np.stack(b) for b in batch[:5]] + [np.array(batch[5])]
        _, g = gradient(theta, *arrays)
        lr = LEARNING_RATE * (0.5 * (1.0 + np.cos(np.pi * step / STEPS)) * 0.95 + 0.05)
        m = beta1 * m + (1.0 - beta1) * g
        v = beta2 * v + (1.0 - beta2) * g * g
        mh = m / (1.0 - beta1 ** step)
        vh = v / (1.0 - beta2 ** step)
        theta = theta - lr * mh / (np.sqrt(vh) + 1e-8)
    return theta.astype(np.float32)


def evaluate(weights, prepared):
    theta = weights.astype(np.float64)
    rows = []
    for name, padded, bil, lo, hi, target in prepared:
        out = forward(theta, padded[None], bil[None], lo[None], hi[None])[0]
        rows.append((name, psnr(out, target), psnr(bil, target)))
    return rows


def render(weights, command, pictures_sha, psnrs):
    wsha = hashlib.sha256(weights.astype("<f4").tobytes()).hexdigest()
    lines = [
        "// The neural upscaler's weights, 1356 f32 in the Weights layout (layer 1",
        "// weights and biases, layer 2, layer 3). Generated; do not edit. Made by:",
        "//   " + command,
        "// SHA-256 of the weights (little-endian f32): " + wsha,
        "// SHA-256 of the training and held-out pictures: " + pictures_sha,
        "// Held-out luma PSNR (dB), neural / 2x bilinear:",
    ]
    for name, n, b in psnrs:
        lines.append("//   %-34s %7.3f / %7.3f" % (name, n, b))
    body = []
    for i in range(0, COUNT, 6):
        body.append("    " + " ".join("%.9gf," % float(x) for x in weights[i:i + 6]))
    return "\n".join(lines) + "\n" + "\n".join(body) + "\n"


def read_table(path):
    values = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            values += [float(t.rstrip("f")) for t in line.split(",") if t.strip()]
    return np.array(values, dtype=np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true", help="train again and compare with --out")
    args = ap.parse_args()
    digest = hashlib.sha256()
    training = prepare(pictures(TRAINING, digest))
    held = prepare(pictures(HELD_OUT, digest))
    weights = train(training)
    psnrs = evaluate(weights, held)
    for name, n, b in psnrs:
        print("%-34s neural %7.3f dB  bilinear %7.3f dB" % (name, n, b))
    if args.check:
        committed = read_table(args.out)
        if committed.shape != weights.shape:
            sys.exit("train.py: %s holds %d values, not %d" % (args.out, committed.size, COUNT))
        worst = float(np.max(np.abs(committed - weights)))
        if worst != 0.0:
            sys.exit("train.py: retrained weights differ from %s by up to %g" % (args.out, worst))
        print("train.py: the retrained weights equal %s" % args.out)
        return
    command = "tools/upscaler_weights/train.py (seed %d, %d steps of %d patches of %dx%d)" % (
        SEED, STEPS, BATCH, PATCH, PATCH)
    with open(args.out, "w") as f:
        f.write(render(weights, command, digest.hexdigest(), psnrs))
    print("wrote %s" % args.out)


if __name__ == "__main__":
    main()
