#!/usr/bin/python3
"""Builds the voice test track independently with numpy from the corpus in
CORPUS_DIR and compares it bit for bit with the f32 track in TRACK.
Prints "equal" or the first differing sample."""
import struct
import sys

import numpy as np

SCHEDULE = {
    'voice_corpus.bin': [
        ('pause | en-us OneCore rate 0 pitch 0', 1.0),
        ('pause | en-us OneCore rate 0 pitch 0', 3.6),
        ('\u05e0\u05d2\u05df | he OneCore rate 0 pitch 0', 6.5),
        ('quieter | en-us OneCore rate 0 pitch 0', 9.5),
        ('garden | en-us OneCore rate 0 pitch 0', 11.0),
    ],
    'voice_sentences.bin': [('can you please pause the movie | en-us rate 0', 16.0)],
    'voice_wake.bin': [
        ('velio | en-us OneCore rate 0 pitch 0', 2.5),
        ('velio | he OneCore rate 0 pitch 0', 5.5),
        ('velio | en-us OneCore rate 0 pitch 0', 8.5),
        ('velio turn up the volume a bit | en-us rate -1', 12.5),
        ('velio can you please pause the movie | en-us rate -1', 18.0),
        ('velio next chapter | en-us rate -1', 20.3),
    ],
}
SAMPLES = 384000


def entries(path):
    data = open(path, 'rb').read()
    magic, count = data[:4], struct.unpack_from('<I', data, 4)[0]
    at = 8
    for _ in range(count):
        if magic == b'MVC1':
            _, length = struct.unpack_from('<II', data, at)
            at += 8
            key = data[at:at + length]
            at += length
        else:
            length = struct.unpack_from('<I', data, at)[0]
            key = data[at + 4:at + 4 + length]
            at += 4 + length
            text_length = struct.unpack_from('<I', data, at)[0]
            at += 4 + text_length
        n = struct.unpack_from('<I', data, at)[0]
        at += 4
        yield key.decode('utf-8'), np.frombuffer(data, dtype='<i2', count=n, offset=at)
        at += 2 * n


def main(folder, track_path):
    xs = np.empty(SAMPLES, dtype=np.uint32)
    x = 777
    for i in range(SAMPLES):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        xs[i] = x
    track = ((xs >> 8).astype(np.float32) * np.float32(2.0 ** -23) - np.float32(1.0)) * np.float32(0.0003)
    placed = 0
    for name, schedule in SCHEDULE.items():
        for key, samples in entries(folder + '/' + name):
            for wanted, time in schedule:
                if wanted != key:
                    continue
                start = int(time * 16000)
                end = min(SAMPLES, start + len(samples))
                if end > start:
                    track[start:end] += samples[:end - start].astype(np.float32) / np.float32(32768.0)
                placed += 1
    theirs = np.fromfile(track_path, dtype='<f4')
    if placed != 12 or theirs.shape != track.shape:
        print('placed', placed, 'samples', theirs.shape)
        return 1
    differ = np.nonzero(theirs.view(np.uint32) != track.view(np.uint32))[0]
    if len(differ):
        print('sample', differ[0], 'is', theirs[differ[0]], 'not', track[differ[0]])
        return 1
    print('equal')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
