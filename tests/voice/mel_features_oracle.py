"""Reference log-mel and cepstral features in float64 from the formulas, with
numpy's FFT and scipy's DCT, for mel_features_test.cpp.

  mel_features_oracle.py power SAMPLES.f32      -> per frame, 257 power values
  mel_features_oracle.py bands POWER.f32        -> per spectrum, 24 log bands
  mel_features_oracle.py features LOGMEL.f32 N  -> "count" then count x 12 values
"""
import sys

import numpy as np
import scipy.fft


def frames_of(samples):
    window = 0.5 - 0.5 * np.cos(2 * np.pi * (np.arange(400) + 0.5) / 400)
    out = []
    for end in range(400, len(samples) + 1, 160):
        s = samples[end - 400:end]
        previous = samples[end - 401] if end > 400 else 0.0
        emphasised = s - 0.97 * np.concatenate(([previous], s[:-1]))
        spectrum = np.fft.rfft(emphasised * window, 512)
        out.append(spectrum.real ** 2 + spectrum.imag ** 2)
    return out


def band_weights():
    mel = lambda f: 2595 * np.log10(1 + f / 700)
    hz = lambda m: 700 * (10 ** (m / 2595) - 1)
    edges = hz(np.linspace(mel(80.0), mel(7600.0), 26))
    edges[0], edges[25] = 80.0, 7600.0
    weights = np.zeros((24, 257))
    for b in range(257):
        f = b * 31.25
        for j in range(24):  # band j: a triangle from e_j to e_(j+2), peak at e_(j+1)
            if edges[j] <= f < edges[j + 1]:
                weights[j, b] = (f - edges[j]) / (edges[j + 1] - edges[j])
            elif edges[j + 1] <= f < edges[j + 2]:
                weights[j, b] = (edges[j + 2] - f) / (edges[j + 2] - edges[j + 1])
    return weights


def features(logmel):
    n = len(logmel)
    if n < 12 or n > 600:
        return np.zeros((0, 12))
    energy = logmel.mean(axis=1)
    loudest = energy.max()
    level = loudest - 5.0
    # Over a noise floor (the energy a tenth of the frames lie at or below,
    # at least 3 under the loudest), frames must also stand 1 above it.
    noise = np.sort(energy)[n // 10]
    if noise + 1.0 > level and noise <= loudest - 3.0:
        level = noise + 1.0
    speech = np.nonzero(energy >= level)[0]
    begin, end = max(0, speech[0] - 2), min(n - 1, speech[-1] + 2)
    kept = logmel[begin:end + 1]
    if len(kept) < 12:
        return np.zeros((0, 12))
    floor = loudest - np.log(100.0)
    floored = np.logaddexp(kept, floor)
    cepstra = scipy.fft.dct(floored, type=2, norm="ortho", axis=1)[:, 1:7]
    count = len(kept)
    out = np.zeros((count, 12))
    for t in range(count):
        low, high = (0, count) if count <= 71 else (max(0, t - 35), min(count, t + 36))
        window = cepstra[low:high]
        mean = window.mean(axis=0)
        variance = np.maximum(0.0, (window ** 2).mean(axis=0) - mean ** 2)
        out[t, :6] = (cepstra[t] - mean) * 4 / np.sqrt(variance + 1e-6)
    for t in range(count):
        out[t, 6:] = 0.3 * (out[min(t + 1, count - 1), :6] - out[max(t - 1, 0), :6])
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    data = np.fromfile(path, dtype="<f4").astype(np.float64)
    if mode == "power":
        for frame in frames_of(data):
            print(" ".join("%.9g" % v for v in frame))
    elif mode == "bands":
        weights = band_weights()
        for power in data.reshape(-1, 257):
            print(" ".join("%.9g" % v for v in np.log(weights @ power + 1e-7)))
    else:
        out = features(data.reshape(-1, 24))
        print(len(out))
        for frame in out:
            print(" ".join("%.9g" % v for v in frame))


main()
