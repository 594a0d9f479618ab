#!/usr/bin/env python3
"""Turns engine/voice/concept_lexicon.txt into the byte array that
engine/voice/concept_search.cpp compiles into the library.

Usage: embed_lexicon.py LEXICON.txt OUTPUT.inc

The bytes are copied as they stand; the engine parses them at run time and
its tests recount them. The text must be strict UTF-8 and end with a line
feed, or the build stops here.
"""
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: embed_lexicon.py LEXICON.txt OUTPUT.inc')
    data = open(sys.argv[1], 'rb').read()
    data.decode('utf-8')
    if not data.endswith(b'\n'):
        sys.exit('%s: the last line has no line feed' % sys.argv[1])
    rows = []
    for start in range(0, len(data), 20):
        rows.append('  ' + ', '.join('0x%02x' % b for b in data[start:start + 20]) + ',')
    lines = [
        '// Generated from engine/voice/concept_lexicon.txt by',
        '// tools/concept_lexicon/embed_lexicon.py. Do not edit.',
        '#pragma once',
        '',
        'inline constexpr unsigned char kConceptLexiconBytes[] = {',
    ] + rows + ['};', '']
    with open(sys.argv[2], 'w', encoding='ascii') as f:
        f.write('\n'.join(lines))


main()
