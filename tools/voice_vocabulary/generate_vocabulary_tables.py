#!/usr/bin/env python3
"""Turns engine/voice/command_vocabulary.tsv into the C++ row arrays that
engine/voice/phrase_tables.cpp compiles (and indexes at compile time).

Usage: generate_vocabulary_tables.py VOCABULARY.tsv OUTPUT.inc

Each table becomes `kVocab_<table>[]`. Tables whose value column names a text
(gerund plain forms, closing quotes, language codes) become TextPair rows:
first = the text column, second = the value column. Every other table becomes
PhraseRow rows; phrase-like tables (an action in column 2) pack their code with
phrase_code(action, kind, value), word tables keep the value in the low 32 bits.
Rows keep the file's order, which decides ties at lookup time.
"""
import sys

PAIR_TABLES = {
    'gerund', 'quote_pair', 'language_english', 'language_native',
    'language_two_letter', 'language_bibliographic',
}


def c_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append('\\' + ch)
        elif ord(ch) < 0x20:
            raise ValueError('control character in vocabulary: %r' % text)
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: generate_vocabulary_tables.py VOCABULARY.tsv OUTPUT.inc')
    tables = {}
    order = []
    with open(sys.argv[1], encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            cells = line.split('\t')
            if len(cells) != 5:
                sys.exit('%s:%d: expected 5 tab-separated cells' % (sys.argv[1], number))
            table = cells[0]
            if table not in tables:
                tables[table] = []
                order.append(table)
            tables[table].append(cells[1:])
    lines = [
        '// Generated from engine/voice/command_vocabulary.tsv by',
        '// tools/voice_vocabulary/generate_vocabulary_tables.py. Do not edit.',
        '#pragma once',
        '',
    ]
    for table in order:
        rows = tables[table]
        if table in PAIR_TABLES:
            lines.append('inline constexpr TextPair kVocab_%s[%d] = {' % (table, len(rows)))
            for action, kind, value, text in rows:
                lines.append('    {%s, %d, %s, %d},' % (c_string(text), len(text.encode('utf-8')),
                                                       c_string(value), len(value.encode('utf-8'))))
        else:
            lines.append('inline constexpr PhraseRow kVocab_%s[%d] = {' % (table, len(rows)))
            for action, kind, value, text in rows:
                length = len(text.encode('utf-8'))
                number = int(value, 0)
                if action != '-':
                    code = 'phrase_code(ActionCode::%s, %d, %d)' % (action, int(kind), number)
                else:
                    if number < 0 or number > 0xFFFFFFFF:
                        sys.exit('%s: word value out of range: %s' % (table, value))
                    code = '%du' % number
                lines.append('    {%s, %d, %s},' % (c_string(text), length, code))
        lines.append('};')
        lines.append('')
    with open(sys.argv[2], 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
