#!/usr/bin/python3
"""Makes COUNT empty files with random names in FOLDER and prints their
names in python3-natsort's case-insensitive natural order, one a line.

The names are letters, a digit run without leading zeros, letters, then a
playable extension, and no two are equal once case is folded: natsort and the
playlist then agree on every pair (natsort would order '.' against a digit
run differently, and ties by case differently).
"""
import os
import random
import sys

import natsort

folder, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
letters = 'abcdeABCDE'
names, folded = [], set()
while len(names) < count:
    head = ''.join(rng.choice(letters) for _ in range(rng.randint(1, 3)))
    number = str(rng.randint(1, 10 ** rng.randint(1, 12)))
    tail = ''.join(rng.choice(letters) for _ in range(rng.randint(0, 2)))
    name = head + number + tail + '.' + rng.choice(['mp4', 'MOV', 'm4a', '3gp', 'M4v'])
    if name.lower() in folded:
        continue
    folded.add(name.lower())
    names.append(name)
for name in names:
    open(os.path.join(folder, name), 'wb').close()
for name in natsort.natsorted(names, alg=natsort.ns.IGNORECASE):
    print(name)
