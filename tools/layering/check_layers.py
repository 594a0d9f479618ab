#!/usr/bin/env python3
"""Holds velio's includes to the folder order of layers.txt.

    check_layers.py [SOURCE_ROOT] [--order FILE]

Every source under engine/, include/, library/ and programs/ is read; an
include of a header in a folder listed after the including file's own folder
fails, as does a "public" program including anything of engine/, and a file
in a folder the order file does not list. Each failure is printed as
FILE:LINE: the include and why. Exit status 0 when nothing failed, 1 when
something did, 2 when the order file or the tree cannot be read.
"""
import os
import re
import sys

SCANNED = ("engine", "include", "library", "programs")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def read_order(path):
    """(levels, programs): levels is a list of folders, lowest first;
    programs maps a program folder to 'public' or 'inside'."""
    levels, programs = [], {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            words = raw.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] == "program":
                if len(words) != 3 or words[2] not in ("public", "inside"):
                    raise ValueError(f"{path}:{number}: expected 'program FOLDER public|inside'")
                programs[words[1].rstrip("/")] = words[2]
            elif len(words) == 1:
                levels.append(words[0].rstrip("/"))
            else:
                raise ValueError(f"{path}:{number}: one folder a line")
    if not levels:
        raise ValueError(f"{path}: no folders")
    return levels, programs


def owner(relative, folders):
    """The longest listed folder that holds `relative`, or None."""
    best = None
    for folder in folders:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def resolve(root, relative, header):
    """The include as a path from the source root: the public header's
    folder is include/ (its users name it velio/...), and a name that is a
    file beside the including one is taken as that file."""
    if header.startswith("velio/"):
        return "include/" + header
    beside = os.path.normpath(os.path.join(os.path.dirname(relative), header)).replace(os.sep, "/")
    if not beside.startswith("..") and os.path.isfile(os.path.join(root, beside)):
        return beside
    return header


def check(root, order_path):
    levels, programs = read_order(order_path)
    rank = {folder: i for i, folder in enumerate(levels)}
    failures, files = [], 0
    for top in SCANNED:
        for directory, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(names):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                files += 1
                program = owner(relative, programs)
                folder = owner(relative, levels)
                if program is None and folder is None:
                    failures.append(f"{relative}: its folder has no place in {os.path.basename(order_path)}")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        header = resolve(root, relative, match.group(1))
                        target_program = owner(header, programs)
                        target = owner(header, levels)
                        if program is not None:
                            if target_program is not None and target_program != program:
                                failures.append(f"{relative}:{number}: includes {header}, "
                                                f"a header of the program {target_program}")
                            elif programs[program] == "public" and target is not None and target != "include":
                                failures.append(f"{relative}:{number}: includes {header}, but {program} "
                                                f"uses the C interface alone (include/velio)")
                            continue
                        if target_program is not None:
                            failures.append(f"{relative}:{number}: includes {header}, a header of the program "
                                            f"{target_program}, from {folder}")
                        elif target is not None and rank[target] > rank[folder]:
                            failures.append(f"{relative}:{number}: includes {header}, from {target}, "
                                            f"which is above {folder}")
    return files, failures


def main(argv):
    args = argv[1:]
    order_path = None
    if "--order" in args:
        i = args.index("--order")
        if i + 1 >= len(args):
            print("check_layers.py: --order needs a file", file=sys.stderr)
            return 2
        order_path = args[i + 1]
        del args[i:i + 2]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    root = os.path.abspath(root)
    if order_path is None:
        order_path = os.path.join(root, "tools", "layering", "layers.txt")
    try:
        files, failures = check(root, order_path)
    except (OSError, ValueError) as error:
        print(f"check_layers.py: {error}", file=sys.stderr)
        return 2
    if files == 0:
        print(f"check_layers.py: no sources under {root}", file=sys.stderr)
        return 2
    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} include(s) against the order of {order_path}")
        return 1
    print(f"{files} files follow the order of {order_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
