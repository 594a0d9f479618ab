#!/usr/bin/python3
"""The model builder's forced alignment (velio_voice_model align) against
phrases whose word boundaries are known: words said by espeak-ng with their
silences cut off by sox and joined end to end, so the boundary is where one
file ends. The templates are the same words said alone by two other voices.

  voice_model_align_test.py TOOL WORK_DIR
"""
import os
import subprocess
import sys

F32 = ["-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32"]
# Row numbers of words.tsv.
ROWS = {"play": 0, "pause": 1, "next": 27, "chapter": 29, "turn": 14, "up": 15}
# Two template voices and the phrase voice, all from the builder's plan.
TEMPLATE_VOICES = [("en-us+m1", "50", "160"), ("en-gb+f3", "65", "140")]
PHRASE_VOICE = ("en-us+m4", "35", "180")
# A word boundary found this many frames (100 ms, a quarter of a short
# word) from where the joined files meet is still right: templates of two
# other voices place a soft edge (a vowel's fading tail before a nasal) only
# roughly, and the features' trim of the phrase's quiet start shifts every
# frame index by a frame or two. The cases here land 0 to 7 frames off; a
# word boundary taken from the wrong word or level lands a word away.
TOLERANCE = 10

# (words said, words the phrase is aligned to: None for the same; when
# they differ, no path may exist)
CASES = [
    (["pause", "play"], None),
    (["next", "chapter"], None),
    (["turn", "up"], None),
    (["play", "next", "chapter"], None),
    (["chapter", "pause", "turn", "up"], None),
    # A lone short word explained as four words: the 2:1 length rule leaves
    # no path.
    (["up"], ["up", "chapter", "chapter", "chapter"]),
]


def say(work, name, voice, word, trim):
    raw = os.path.join(work, name + ".espeak.wav")
    out = os.path.join(work, name + ".wav")
    subprocess.run(["espeak-ng", "-v", voice[0], "-p", voice[1], "-s", voice[2], "-w", raw, word], check=True)
    effects = ["silence", "1", "0.005", "1%", "reverse", "silence", "1", "0.005", "1%", "reverse"] if trim else []
    subprocess.run(["sox", raw] + F32 + [out] + effects, check=True)
    os.remove(raw)
    return out


def samples_of(path):
    return int(subprocess.run(["soxi", "-s", path], check=True, capture_output=True, text=True).stdout)


def main(tool, work):
    os.makedirs(work, exist_ok=True)
    manifest = []
    for word, row in ROWS.items():
        for v, voice in enumerate(TEMPLATE_VOICES):
            manifest.append("%d\t%d\t%s" % (row, v, say(work, "%s_%d" % (word, v), voice, word, False)))
    expected = []
    for i, (spoken, words) in enumerate(CASES):
        word_files = [say(work, "case%d_%d" % (i, w), PHRASE_VOICE, word, True) for w, word in enumerate(spoken)]
        # Where each word after the first starts, in feature frames: the
        # first frame whose 400-sample window is centred past the join.
        starts, at = [], 0
        for word_file in word_files[:-1]:
            at += samples_of(word_file)
            starts.append(max(0, round((at - 200) / 160)))
        expected.append(starts)
        phrase = os.path.join(work, "case%d.wav" % i)
        subprocess.run(["sox"] + word_files + [phrase], check=True)
        manifest.append("phrase\t%d\t%s\t%s" % (i, phrase, ",".join(str(ROWS[w]) for w in words or spoken)))
    path = os.path.join(work, "manifest.tsv")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(manifest) + "\n")
    out = subprocess.run([tool, "align", path, "2"], check=True, capture_output=True, text=True).stdout.split("\n")
    lines = {int(line.split()[0]): line.split()[1:] for line in out if line}
    failures = []
    for i, (spoken, aligned_to) in enumerate(CASES):
        words = aligned_to or spoken
        got = lines.get(i)
        name = " ".join(words)
        if got is None:
            failures.append("%s: no line" % name)
            continue
        if aligned_to is not None:
            if got != ["-"]:
                failures.append("%s: aligned (%s) though no path should exist" % (name, " ".join(got)))
            continue
        if got == ["-"] or len(got) != len(words):
            failures.append("%s: %s" % (name, " ".join(got)))
            continue
        spans = [tuple(int(v) for v in s.split("-")) for s in got]
        # The words tile the phrase in order.
        if spans[0][0] != 0 or any(spans[k][1] + 1 != spans[k + 1][0] for k in range(len(spans) - 1)):
            failures.append("%s: words do not tile the phrase: %s" % (name, " ".join(got)))
            continue
        for k, start in enumerate(expected[i]):
            if abs(spans[k + 1][0] - start) > TOLERANCE:
                failures.append("%s: '%s' starts at frame %d, the join is at %d"
                                % (name, words[k + 1], spans[k + 1][0], start))
    for f in failures:
        print("FAIL " + f)
    print("%d of %d cases right" % (len(CASES) - len(failures), len(CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
