#!/usr/bin/python3
"""The command model builder: renders every row of the model with espeak-ng
over the fixed plan (plan.txt, words.tsv), converts with sox, and hands the
renderings to velio_voice_model, which computes the features with the
engine's own front end, chooses the templates, designs the table, packs the
model and sets the thresholds. Besides the words said alone it renders the
command phrases of phrases.txt, from which the C++ half cuts words as they
sound joined.

  voice_model.py build --tool BIN --work DIR --out FILE [--jobs N]
  voice_model.py check --tool BIN --work DIR [--jobs N]
      builds into DIR and compares with engine/voice/command_model.bin byte for byte
  voice_model.py words --tool BIN --work DIR --rows R,R,... [--jobs N]
      redoes those rows' whole-word templates and compares their codes with
      the stored model's

The result does not depend on --jobs: every rendering has a fixed name and
settings, and the C++ half writes each rendering's features to its own slot.
"""
import argparse
import concurrent.futures
import filecmp
import itertools
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STORED_MODEL = os.path.join(ROOT, "engine", "voice", "command_model.bin")
SOX_FLOAT = ["-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32"]


def read_plan(path):
    plan = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, *values = line.split()
                plan[key] = values
    return plan


def read_words(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            row, language, text, spoken = line.rstrip("\n").split("\t")
            rows.append((int(row), language, text, spoken.split("|")))
    assert [r[0] for r in rows] == list(range(124)), "words.tsv must list rows 0..123 in order"
    return rows


def fnv1a(text):
    h = 0x811C9DC5
    for byte in text.encode("utf-8"):
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return h


HEBREW = re.compile("[\u0590-\u05ff]")
VOWEL = re.compile("[aeiouAEIOU@]")


def check_hebrew(text):
    """The Hebrew voice must read the pointed spelling as Hebrew with vowels."""
    phonemes = subprocess.run(["espeak-ng", "-v", "he", "-x", "-q", text], check=True,
                              capture_output=True, text=True).stdout
    if "(" in phonemes or not VOWEL.search(phonemes):
        sys.exit("voice_model: the Hebrew voice does not read %r as Hebrew with vowels: %r" % (text, phonemes.strip()))


def row_settings(plan, row, language, spoken):
    """Every rendering the plan allows for a row, in the row's fixed order."""
    if spoken[0].startswith("noise:"):
        _, colour, *band = spoken[0].split(":")
        combos = [("noise", colour, "band" if band else "", s, v)
                  for s in plan["noise_seconds"] for v in plan["noise_volumes"]]
    else:
        english = [("speech", v + "+" + var, p, s, spoken[0])
                   for v, var, p, s in itertools.product(plan["english_voices"], plan["variants"],
                                                         plan["pitches"], plan["speeds"])]
        hebrew_text = spoken[-1]
        hebrew = [("speech", v + "+" + var, p, s, hebrew_text)
                  for v, var, p, s in itertools.product(plan["hebrew_voices"], plan["variants"],
                                                        plan["pitches"], plan["speeds"])]
        if language == "H":
            combos = hebrew
        elif HEBREW.search(hebrew_text) and language == "B":
            # The wake word in both scripts: English and Hebrew renderings in turn.
            english.sort(key=lambda c: fnv1a("%d|%s" % (row, "|".join(c))))
            hebrew.sort(key=lambda c: fnv1a("%d|%s" % (row, "|".join(c))))
            return [c for pair in zip(english, hebrew) for c in pair]
        else:
            combos = english
    combos.sort(key=lambda c: fnv1a("%d|%s" % (row, "|".join(c))))
    return combos


def noise_mix(plan, row, candidate, combo, command_word):
    """The noise a rendering is heard over ("-": none): with levels in the
    plan, every second rendering of a command word is heard over white noise
    at one of them.
    The wake word and the fillers stay clean: templates of them with noise at
    their edges take over a command said after the wake word or a word in
    noise."""
    levels = plan.get("noise_snrs", [])
    if combo[0] != "speech" or not command_word or candidate % 2 == 0 or not levels:
        return "-"
    return "white:" + levels[fnv1a("noise|%d|%s" % (row, "|".join(combo))) % len(levels)]


def read_phrases(path):
    """The phrase count and the opener, command and tail lists of phrases.txt."""
    lists = {"opener": [], "command": [], "tail": []}
    count = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            kind, _, words = line.partition(" ")
            if kind == "phrase_count":
                count = int(words)
            elif kind in lists:
                lists[kind].append([] if words == "-" else words.split())
            else:
                sys.exit("voice_model: bad line in phrases.txt: %r" % line)
    return count, lists


def phrase_plan(plan, words):
    """Every phrase as (text, its rows, settings), in the fixed order."""
    count, lists = read_phrases(os.path.join(HERE, "phrases.txt"))
    row_of = {spoken[0]: row for row, language, _, spoken in words
              if language in "EB" and not spoken[0].startswith("noise:")}
    english = [(v + "+" + var, p, s) for v, var, p, s in itertools.product(
        plan["english_voices"], plan["variants"], plan["pitches"], plan["speeds"])]
    phrases = []
    for i in range(count):
        command = lists["command"][i % len(lists["command"])]
        opener = lists["opener"][fnv1a("opener|%d" % i) % len(lists["opener"])]
        tail = lists["tail"][fnv1a("tail|%d" % i) % len(lists["tail"])]
        spoken = opener + command + tail
        missing = [w for w in spoken if w not in row_of]
        if missing:
            sys.exit("voice_model: phrase words without a row: %s" % " ".join(missing))
        voice, pitch, speed = english[fnv1a("phrase|%d" % i) % len(english)]
        text = " ".join(spoken)
        phrases.append((text, [row_of[w] for w in spoken], ("speech", voice, pitch, speed, text)))
    return phrases


def render(job):
    out, combo = job
    # A rendering made before with the same settings is kept (they are
    # deterministic), so a rebuild in the same folder renders only changes.
    key = out + ".settings"
    wanted = "\t".join(combo)
    if os.path.exists(out) and os.path.exists(key):
        with open(key, encoding="utf-8") as f:
            if f.read() == wanted:
                return out
    kind = combo[0]
    if kind == "noise":
        _, colour, band, seconds, volume = combo
        command = ["sox", "-R", "-n"] + SOX_FLOAT + [out, "synth", seconds, colour, "vol", volume]
        if band:
            command += ["sinc", "300-3400"]
        subprocess.run(command, check=True, capture_output=True)
    else:
        _, voice, pitch, speed, text = combo
        raw = out + ".espeak.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-p", pitch, "-s", speed, "-w", raw, text],
                       check=True, capture_output=True)
        subprocess.run(["sox", raw] + SOX_FLOAT + [out], check=True, capture_output=True)
        os.remove(raw)
    with open(key, "w", encoding="utf-8") as f:
        f.write(wanted)
    return out


def render_rows(tool, work, rows_wanted, jobs, whole_only=False):
    plan = read_plan(os.path.join(HERE, "plan.txt"))
    words = read_words(os.path.join(HERE, "words.tsv"))
    counts = {}
    for line in subprocess.run([tool, "plan"], check=True, capture_output=True, text=True).stdout.split("\n"):
        if line:
            row, count, whole = (int(v) for v in line.split())
            # The whole-word templates are chosen among the first 2 x whole
            # renderings, so those are all a row's templates depend on.
            counts[row] = min(count, 2 * whole) if whole_only else count
    for row, language, _, spoken in words:
        if row in rows_wanted and language in "HB" and HEBREW.search(spoken[-1]):
            check_hebrew(spoken[-1])
    os.makedirs(os.path.join(work, "renderings"), exist_ok=True)
    jobs_list, manifest = [], []
    for row, language, text, spoken in words:
        if row not in rows_wanted:
            continue
        settings = row_settings(plan, row, language, spoken)
        command_word = language in "EH" and text != "-"
        if len(settings) < counts[row]:
            sys.exit("voice_model: the plan has too few settings for row %d" % row)
        for candidate, combo in enumerate(settings[:counts[row]]):
            out = os.path.join(work, "renderings", "r%03d_c%03d.wav" % (row, candidate))
            jobs_list.append((out, combo))
            manifest.append("%d\t%d\t%s\t%s" % (row, candidate, out, noise_mix(plan, row, candidate, combo, command_word)))
    if not whole_only:
        for i, (_, rows, combo) in enumerate(phrase_plan(plan, words)):
            out = os.path.join(work, "renderings", "p%03d.wav" % i)
            jobs_list.append((out, combo))
            manifest.append("phrase\t%d\t%s\t%s" % (i, out, ",".join(str(r) for r in rows)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(render, jobs_list))
    path = os.path.join(work, "manifest.tsv")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(manifest) + "\n")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["build", "check", "words"])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out")
    parser.add_argument("--rows", default="")
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    started = time.monotonic()
    if args.command == "words":
        rows = {int(r) for r in args.rows.split(",") if r}
        manifest = render_rows(args.tool, args.work, rows, args.jobs, whole_only=True)
        return subprocess.run([args.tool, "words", manifest, STORED_MODEL, str(args.jobs)]).returncode
    manifest = render_rows(args.tool, args.work, set(range(124)), args.jobs)
    out = args.out if args.command == "build" else os.path.join(args.work, "command_model.bin")
    if not out:
        sys.exit("voice_model: build needs --out")
    subprocess.run([args.tool, "build", manifest, out, str(args.jobs)], check=True)
    if args.command == "check":
        same = filecmp.cmp(out, STORED_MODEL, shallow=False)
        print('{"identical": %s, "seconds": %.1f}' % ("true" if same else "false", time.monotonic() - started))
        return 0 if same else 1
    print('{"seconds": %.1f}' % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
