#!/usr/bin/env python3
"""Cases for check_layers.py, each a small tree of its own: what the check
must refuse (naming the file, line and include) and what it must let by."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layers.py")

ORDER = """\
engine/low
include
engine/high
program programs/shown public
program programs/inner inside
"""

# (name, {file: text}, expected status, text the output must hold)
CASES = [
    ("downward include passes",
     {"engine/high/b.h": '#include "engine/low/a.h"\n', "engine/low/a.h": ""}, 0, "2 files follow"),
    ("upward include fails naming file, line and include",
     {"engine/low/a.h": '#pragma once\n#include "engine/high/b.h"\n', "engine/high/b.h": ""}, 1,
     "engine/low/a.h:2: includes engine/high/b.h, from engine/high, which is above engine/low"),
    ("angle-bracket upward include fails too",
     {"engine/low/a.h": "#include <engine/high/b.h>\n", "engine/high/b.h": ""}, 1, "engine/low/a.h:1:"),
    ("relative upward include fails",
     {"engine/low/a.h": '#include "../high/b.h"\n', "engine/high/b.h": ""}, 1,
     "includes engine/high/b.h, from engine/high"),
    ("public header under a lower folder fails",
     {"engine/low/a.h": '#include "velio/velio.h"\n', "include/velio/velio.h": ""}, 1,
     "includes include/velio/velio.h, from include"),
    ("public program on the C interface alone passes",
     {"programs/shown/main.cpp": '#include "velio/velio.h"\n#include "programs/shown/x.h"\n',
      "programs/shown/x.h": "", "include/velio/velio.h": ""}, 0, "follow"),
    ("public program reaching inside fails",
     {"programs/shown/main.cpp": '#include "engine/low/a.h"\n', "engine/low/a.h": ""}, 1,
     "programs/shown/main.cpp:1: includes engine/low/a.h, but programs/shown uses the C interface alone"),
    ("inside program may reach inside",
     {"programs/inner/main.cpp": '#include "engine/high/b.h"\n', "engine/high/b.h": ""}, 0, "follow"),
    ("one program's header in another fails",
     {"programs/inner/main.cpp": '#include "programs/shown/x.h"\n', "programs/shown/x.h": ""}, 1,
     "a header of the program programs/shown"),
    ("engine including a program fails",
     {"engine/high/b.h": '#include "programs/inner/x.h"\n', "programs/inner/x.h": ""}, 1,
     "a header of the program programs/inner, from engine/high"),
    ("a folder the order does not list fails",
     {"engine/stray/c.h": ""}, 1, "engine/stray/c.h: its folder has no place"),
    ("an empty tree is an error, not a pass",
     {"README": ""}, 2, "no sources"),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        order = os.path.join(root, "order.txt")
        with open(order, "w", encoding="utf-8") as f:
            f.write(ORDER)
        done = subprocess.run([sys.executable, CHECK, root, "--order", order], capture_output=True, text=True,
                              timeout=30)
        return done.returncode, done.stdout + done.stderr


def main():
    failed = 0
    for name, files, status, text in CASES:
        got, output = run_case(files)
        if got != status or text not in output:
            failed += 1
            print(f"FAIL {name}: status {got} (wanted {status}), output:\n{output}")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
