"""Double-precision references for the audio tests, run with the system's
python3 and numpy. Each command prints "name value" lines for the C++ test
to judge.

  resample IN OURS IN_RATE OUT_RATE   the polyphase Kaiser-sinc converter
                                      computed straight from its formula;
                                      prints count, expected_count, max_error
  band_diff OURS OTHER FRACTION       energy of OURS - OTHER relative to
                                      OTHER up to FRACTION of OTHER's Nyquist
                                      frequency, in dB (prints diff_db)
  peak_hz FILE START END              dominant frequency of FILE's first
                                      channel between two frame numbers
  bands FILE END                      the analyser's ten octave band levels
                                      over the 4096 frames before END of
                                      FILE's channel mean (band0 .. band9)
  visual FILE END RATE                the visualiser's frame for the 2048
                                      frames before END (band0.., min0..,
                                      max0.., level, peak)
  pitch_hz FILE                       fundamental of the voiced parts of
                                      FILE's first channel: the 60-400 Hz
                                      candidate whose first ten harmonics
                                      carry the most long-term power
"""
import math
import struct
import sys

import numpy as np


def read_wav(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            tagv, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tagv == 0xFFFE:
                tagv = struct.unpack("<H", body[24:26])[0]
            assert tagv == 3 and bits == 32, "32-bit float expected: " + path
            fmt = (channels, rate)
        elif tag == b"data":
            samples = np.frombuffer(body, dtype="<f4")
        pos += 8 + size + (size & 1)
    channels, rate = fmt
    return samples.reshape(-1, channels).astype(np.float64), rate


def design(fin, fout):
    g = math.gcd(fin, fout)
    L, M = fout // g, fin // g
    if fout >= fin:
        K, half_width, r = 48, 48.0, 1.0
    else:
        K = -(-48 * fin // fout)
        r = fout / fin
        half_width = 48.0 / r
    t = np.arange(2 * K, dtype=np.float64)
    table = np.empty((L, 2 * K))
    for p in range(L):
        x = t - (K - 1) - p / L
        u = x / half_width
        inside = np.abs(u) < 1
        window = np.zeros_like(x)
        window[inside] = np.i0(8.0 * np.sqrt(1.0 - u[inside] ** 2)) / np.i0(8.0)
        h = np.sinc(0.945 * r * x) * window
        table[p] = h / h.sum()
    return L, M, K, table


def resample(args):
    x, fin = read_wav(args[0])
    ours, fout = read_wav(args[1])
    assert int(args[2]) == fin and int(args[3]) == fout
    L, M, K, table = design(fin, fout)
    n, channels = x.shape
    count = -(-n * L // M)
    # Silence before the first frame (the lead) and after the last (drain).
    padded = np.vstack([np.zeros((K - 1, channels)), x, np.zeros((2 * K + 2, channels))])
    worst = 0.0
    taps = np.arange(2 * K)
    for start in range(0, min(count, len(ours)), 4096):
        j = np.arange(start, min(start + 4096, count, len(ours)))
        pos, phase = (j * M) // L, (j * M) % L
        h = table[phase]
        for c in range(channels):
            window = padded[pos[:, None] + taps[None, :], c]
            reference = np.sum(window * h, axis=1)
            worst = max(worst, float(np.max(np.abs(reference - ours[j, c]))))
    print("count", len(ours))
    print("expected_count", count)
    print("max_error", worst)


def band_diff(args):
    ours, rate = read_wav(args[0])
    other, rate2 = read_wav(args[1])
    fraction = float(args[2])
    assert rate == rate2
    n = min(len(ours), len(other))
    # Leave out the edges, where each converter starts and ends its own way.
    edge = rate // 20
    a, b = ours[edge:n - edge], other[edge:n - edge]
    window = np.hanning(len(a))[:, None]
    spec_a = np.fft.rfft(a * window, axis=0)
    spec_b = np.fft.rfft(b * window, axis=0)
    freqs = np.fft.rfftfreq(len(a), 1.0 / rate)
    band = freqs <= fraction * rate / 2
    diff = np.sum(np.abs(spec_a[band] - spec_b[band]) ** 2)
    ref = np.sum(np.abs(spec_b[band]) ** 2)
    print("diff_db", 10 * np.log10(diff / ref + 1e-30))


def peak_hz(args):
    x, rate = read_wav(args[0])
    start, end = int(args[1]), int(args[2])
    seg = x[start:end, 0]
    spec = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), 1 << 20))
    k = int(np.argmax(spec[1:])) + 1
    # Parabolic interpolation of the peak bin.
    a, b, c = np.log(spec[k - 1] + 1e-30), np.log(spec[k] + 1e-30), np.log(spec[k + 1] + 1e-30)
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    print("peak_hz", (k + offset) * rate / (1 << 20))


def pitch_hz(args):
    x, rate = read_wav(args[0])
    x = x[:, 0]
    n, hop = 4096, 1024
    window = np.hanning(n)
    frames = [x[i:i + n] * window for i in range(0, len(x) - n, hop)]
    frames = [f for f in frames if np.sum(f * f) > 1e-4 * n]
    size = 1 << 16
    power = np.mean([np.abs(np.fft.rfft(f, size)) ** 2 for f in frames], axis=0)
    freqs = np.arange(len(power)) * rate / size
    candidates = np.arange(60.0, 400.0, 0.05)
    harmonics = np.arange(1, 11)
    score = [np.sum(np.interp(c * harmonics, freqs, power)) for c in candidates]
    print("pitch_hz", candidates[int(np.argmax(score))])


def bands(args):
    x, rate = read_wav(args[0])
    end = int(args[1])
    mono = x[end - 4096:end].mean(axis=1)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(4096) / 4096)
    power = np.abs(np.fft.rfft(mono * window)) ** 2
    delta = rate / 4096
    for k, centre in enumerate([31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000]):
        if centre * 1.2 >= rate / 2:
            level = -144.0
        else:
            first = math.ceil((centre / 1.41421356) / delta)
            last = math.ceil(centre * 1.41421356 / delta)  # first bin not below the edge
            level = 10 * math.log10(power[first:min(last, 2049)].sum() / 1572864 + 1e-20)
        print("band%d" % k, level)


def visual(args):
    x, rate = read_wav(args[0])
    end = int(args[1])
    history = x[end - 2048:end].mean(axis=1)
    hop = history[1024:]
    for c in range(80):
        part = hop[c * 1024 // 80:(c + 1) * 1024 // 80]
        for name, value in (("min", part.min()), ("max", part.max())):
            v = min(1.0, max(-1.0, value)) * 127
            print("%s%d" % (name, c), math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1))
    rms = math.sqrt(np.sum(hop ** 2) / 1024)
    db = 20 * math.log10(rms) if rms > 1e-9 else -200
    print("level", min(1.0, max(0.0, (db + 60) / 60)))
    print("peak", min(1.0, np.max(np.abs(hop))))
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(2048) / 2048)
    power = np.abs(np.fft.fft(history * window)) ** 2
    top = min(0.475 * rate, 16000.0)
    edges = [40.0 * (top / 40.0) ** (k / 32) for k in range(33)]
    delta = rate / 2048
    for b in range(32):
        first, stop = math.ceil(edges[b] / delta), math.ceil(edges[b + 1] / delta)
        if stop < first + 3:
            c = math.floor(math.sqrt(edges[b] * edges[b + 1]) / delta + 0.5)
            first, stop = c - 1, c + 2
        p = power[first:min(stop, 1024)].sum()
        db = 10 * math.log10(p / 393216) if p > 0 else -200
        print("band%d" % b, math.floor(min(1.0, max(0.0, (db + 72) / 78)) * 255 + 0.5))


if __name__ == "__main__":
    {"resample": resample, "band_diff": band_diff, "peak_hz": peak_hz, "pitch_hz": pitch_hz, "bands": bands, "visual": visual}[sys.argv[1]](sys.argv[2:])
