"""Runs one case of modes.txt: the release velio_player on its fixture under
the fixture's Xvfb, then judges what it printed.

  run_case.py --player BIN --fixtures DIR --modes modes.txt --xvfb STATE CASE
  run_case.py --modes modes.txt --list        the case names, states and labels

A case passes when the program exits with 0 (77, the missing fixture, fails
here: the fixtures are made before the runs), every "Playback:" line says
"allocations=0", each of the case's expect lines is matched, and no line
holds a failure word of the report sections.
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# What the report sections print when a check fails, as whole words; "NOT"
# opens several ("NOT taken", "NOT FOUND", "NOT HELD").
FAILURE_WORDS = re.compile(
    r"\b(WRONG|UNEXPECTED|FAIL|DIFFERENT|MISSING|OFFERED AS SUBTITLES|BEFORE IT|STILL ON|TOO MANY DROPS|OFF)\b"
    r"|\bNOT [A-Za-z]")
NAME = re.compile(r"^[A-Za-z0-9-]+$")
# Far above any mode's run limit: the program's own watchdog ends a run that
# outlives its limit; this bounds a program that hangs before or after it.
RUN_TIMEOUT_S = 240


class Case:
    def __init__(self, name, options, fixture, labels, state, line):
        self.name = name
        self.options = options
        self.fixture = fixture
        self.labels = labels
        self.state = state
        self.line = line
        self.expect = []
        self.absent = []
        self.playback = True


def parse_modes(path):
    cases = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.rstrip("\n")
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            where = "%s:%d" % (path, number)
            if text[0].isspace():
                if not cases:
                    sys.exit("%s: a directive before any case" % where)
                key, _, value = text.strip().partition(":")
                value = value.strip()
                if key == "expect" and value:
                    cases[-1].expect.append(re.compile(value))
                elif key == "absent" and value:
                    cases[-1].absent.append(re.compile(value))
                elif key == "no-playback" and not value:
                    cases[-1].playback = False
                else:
                    sys.exit("%s: unknown directive %r" % (where, text.strip()))
                continue
            fields = [field.strip() for field in text.split("|")]
            if len(fields) != 5:
                sys.exit("%s: a case has 5 fields separated by '|'" % where)
            name, options, fixture, labels, state = fields
            if not NAME.match(name) or state not in ("ready", "pending"):
                sys.exit("%s: bad name or state" % where)
            if any(case.name == name for case in cases):
                sys.exit("%s: case %s given twice" % (where, name))
            label_list = [] if labels == "-" else [label.strip() for label in labels.split(",")]
            cases.append(Case(name, shlex.split(options), fixture, label_list, state, number))
    return cases


def display_of(state):
    try:
        with open(state) as f:
            return f.read().split()[0]
    except (OSError, IndexError):
        sys.exit("no Xvfb recorded in %s (the player_e2e.xvfb-start fixture did not run)" % state)


def judge(case, code, lines):
    faults = []
    if code != 0:
        faults.append("exit code %d" % code)
    playback = [line for line in lines if line.startswith("Playback:")]
    if case.playback and not playback:
        faults.append('no "Playback:" line')
    for line in playback:
        if "allocations=0 " not in line:
            faults.append("allocations during the run: " + line)
    for pattern in case.expect:
        if not any(pattern.search(line) for line in lines):
            faults.append("no line matches %r" % pattern.pattern)
    for pattern in case.absent:
        for line in lines:
            if pattern.search(line):
                faults.append("line matches %r: %s" % (pattern.pattern, line))
    for line in lines:
        if FAILURE_WORDS.search(line):
            faults.append("failure word: " + line)
    return faults


def run(args, case):
    if case.fixture == "-":
        sys.exit("case %s names no fixture" % case.name)
    media = os.path.join(args.fixtures, case.fixture)
    options = [option.replace("{fixtures}", args.fixtures) for option in case.options]
    scratch = tempfile.mkdtemp(prefix="velio_e2e_%s_" % case.name)
    env = dict(os.environ)
    env.update(DISPLAY=display_of(args.xvfb), VELIO_AUDIO_BACKEND="virtual",
               XDG_DATA_HOME=os.path.join(scratch, "data"), HOME=scratch)
    os.makedirs(env["XDG_DATA_HOME"])
    command = [args.player, media] + options
    print("run:", " ".join(shlex.quote(part) for part in command), flush=True)
    started = time.monotonic()
    # The run's own folder is the scratch folder: snapshots and other files a
    # mode writes where it stands land there and go with it.
    program = subprocess.Popen(command, cwd=scratch, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = program.communicate(timeout=RUN_TIMEOUT_S)
        code = program.returncode
    except subprocess.TimeoutExpired:
        os.killpg(program.pid, signal.SIGKILL)
        output, _ = program.communicate()
        code = "killed after %d s" % RUN_TIMEOUT_S
    seconds = time.monotonic() - started
    shutil.rmtree(scratch, ignore_errors=True)
    text = output.decode("utf-8", errors="replace")
    sys.stdout.write(text)
    if not text.endswith("\n"):
        sys.stdout.write("\n")
    faults = judge(case, code if isinstance(code, int) else -1, text.splitlines())
    if not isinstance(code, int):
        faults.insert(0, code)
    print("player-e2e %s: %.1f s" % (case.name, seconds))
    for fault in faults:
        print("FAULT:", fault)
    return 0 if not faults else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--player")
    parser.add_argument("--fixtures")
    parser.add_argument("--modes", required=True)
    parser.add_argument("--xvfb")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    cases = parse_modes(args.modes)
    # The program runs in a scratch folder of its own.
    for key in ("player", "fixtures", "xvfb"):
        if getattr(args, key):
            setattr(args, key, os.path.abspath(getattr(args, key)))
    if args.list:
        for case in cases:
            print(case.name, case.state, ",".join(case.labels) or "-")
        return 0
    chosen = [case for case in cases if case.name == args.case]
    if not chosen or not args.player or not args.fixtures or not args.xvfb:
        parser.error("a case of modes.txt, --player, --fixtures and --xvfb are needed")
    return run(args, chosen[0])


if __name__ == "__main__":
    sys.exit(main())
