"""Lists the tests a ctest run skipped, from its JUnit record, and fails when
one skipped for a missing fixture or program that the build should have made.

  skipped_tests.py JUNIT_XML [--strict]

A GoogleTest case that calls GTEST_SKIP counts as skipped (the suites'
SKIP_REGULAR_EXPRESSION), not as passed. Every skip is printed with its
reason. A skip whose reason names a fixture or a program not built is a
fault under --strict (./run test passes it when CI=true) unless the test is
one of BY_DESIGN below: a fixture script that broke must not leave the
suites green. Skips for a missing tool or a machine that cannot hold a
real-time bound are printed and pass.
"""
import argparse
import re
import sys
import xml.etree.ElementTree as ElementTree

# Skips that are meant, by test name (a regular expression on the ctest
# name) and why.
BY_DESIGN = [
    (r"^SpeechVoices\.SpeakOnceForTheComparison$",
     "the outside-voice comparison: run by StandInMatchesTheSpeaker with the voice it names"),
    (r"^PlayerOpen\.Av1OpensWithUploadedPictures$",
     "the Media Foundation stand-in offers AV1 only where libavcodec decodes it"),
]

MISSING = re.compile(r"fixture|tests/fixtures/|not built|no current release|run the fixture scripts", re.IGNORECASE)
# GoogleTest's skip: "FILE:LINE: Skipped" and the message after it.
REASON = re.compile(r": Skipped\n(.*?)\n\[  SKIPPED \]", re.DOTALL)


def skipped(path):
    cases = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is None and case.get("status") != "skipped":
            continue
        output = case.findtext("system-out") or ""
        found = REASON.search(output)
        reason = " ".join(found.group(1).split()) if found else "(no reason printed)"
        cases.append((case.get("name"), reason))
    return cases


def by_design(name):
    for pattern, why in BY_DESIGN:
        if re.search(pattern, name):
            return why
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("junit")
    parser.add_argument("--strict", action="store_true")
    args = parser.parse_args()
    faults = []
    cases = skipped(args.junit)
    for name, reason in cases:
        why = by_design(name)
        if why is not None:
            print("skipped by design: %s: %s (%s)" % (name, reason, why))
        elif MISSING.search(reason):
            print("SKIPPED, MISSING: %s: %s" % (name, reason))
            faults.append(name)
        else:
            print("skipped: %s: %s" % (name, reason))
    print("%d test(s) skipped, %d for something the build should have made" % (len(cases), len(faults)))
    if faults and args.strict:
        print("a missing fixture or program fails the run under CI: make it, or name the skip in "
              "tests/skipped_tests.py's BY_DESIGN with its reason")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
