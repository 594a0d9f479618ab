"""Recounts the concept lexicon independently of the engine's parser.

Usage: concept_lexicon_counts.py LEXICON.txt
Prints one line per lexicon line: name english hebrew arabic w3 w2 w1, then
"problems N" followed by one line per word that breaks the format rules
(upper case, accents, Hebrew points, Arabic vowel signs or hamza forms of
alef, characters that are not letters of the word's script, a word in two
scripts, a duplicate on one line, a weight marker on the stop line).
"""
import sys
import unicodedata


def script_of(ch):
    o = ord(ch)
    if 0x05D0 <= o <= 0x05F2:
        return 'hebrew'
    if 0x0620 <= o <= 0x064A or 0x0671 <= o <= 0x06D3:
        return 'arabic'
    return 'english'


def letter_ok(ch, script):
    o = ord(ch)
    if script == 'english':
        return 'a' <= ch <= 'z' or ch == "'"
    if script == 'hebrew':
        return 0x05D0 <= o <= 0x05EA or ch == "'"
    return 0x0621 <= o <= 0x064A and ch not in '\u0622\u0623\u0625'


def main():
    data = open(sys.argv[1], 'rb').read()
    text = data.decode('utf-8')
    problems = []
    if not text.endswith('\n'):
        problems.append('no final line feed')
    for number, line in enumerate(text.split('\n')[:-1], 1):
        name, sep, rest = line.partition(': ')
        if not sep:
            problems.append('line %d has no name' % number)
            continue
        counts = {'english': 0, 'hebrew': 0, 'arabic': 0}
        weights = {1: 0, 2: 0, 3: 0}
        weight = 3
        seen = set()
        for word in rest.split(' '):
            if word in ('|1', '|2', '|3'):
                if name == 'stop':
                    problems.append('%s: weight marker' % name)
                weight = int(word[1])
                continue
            if not word or unicodedata.normalize('NFC', word) != word:
                problems.append('%s: bad token %r' % (name, word))
                continue
            script = script_of(word[0])
            for part in word.split('_'):
                if not part or not all(letter_ok(c, script) for c in part):
                    problems.append('%s: %s is not one lower-case %s word' % (name, word, script))
            if word in seen:
                problems.append('%s: %s twice' % (name, word))
            seen.add(word)
            counts[script] += 1
            weights[weight] += 1
        print(name, counts['english'], counts['hebrew'], counts['arabic'], weights[3], weights[2], weights[1])
    print('problems', len(problems))
    for p in problems:
        print(p)


main()
