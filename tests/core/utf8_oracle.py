"""Decodes each hex line of argv[1] with Python's strict UTF-8 decoder.

Prints one line per input: the code points in hex, "-" for an empty text, or
"err" when the strict decoder refuses the bytes.
"""
import sys

with open(sys.argv[1]) as cases:
    for line in cases:
        data = bytes.fromhex(line.strip())
        try:
            text = data.decode("utf-8", errors="strict")
        except UnicodeDecodeError:
            print("err")
            continue
        print(" ".join("%x" % ord(c) for c in text) or "-")
