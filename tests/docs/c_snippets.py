#!/usr/bin/env python3
"""The C snippets of the Markdown documents, as a reader copies them out.

    c_snippets.py check CC INCLUDE_DIR FILE...   compile every ```c block of the files
    c_snippets.py first FILE                      print the first block that is a whole program

A block with a main() is a whole program and is compiled as it stands. The others are pieces:
those with definitions or preprocessor lines at the top level are compiled one after the
other in one file per document, each block of statements in a function of its own, after the
includes and the pause_ms() of the guide's first program; `axis` and `target`, which some of
them use as given, are the function's arguments. Errors name the line of the Markdown file.
"""
import os
import re
import subprocess
import sys
import tempfile

FLAGS = ["-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror"]

PRELUDE = """#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <velkcom.h>
#include <velkcom_text.h>

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
"""

# A definition that starts a line: "static int f(...) {", "int main(void) {".
DEFINITION = re.compile(r"^(static\s+)?[A-Za-z_][\w\s\*]*\b\w+\([^;]*\)\s*\{\s*$")


def blocks(path):
    """The ```c blocks of a Markdown file: (line of the first code line, text)."""
    found = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not inside and line.strip() == "```c":
                inside, start, text = True, number + 1, []
            elif inside and line.strip() == "```":
                inside = False
                found.append((start, "".join(text)))
            elif inside:
                text.append(line)
    return found


def is_program(text):
    return re.search(r"\bmain\s*\(", text) is not None


def is_top_level(text):
    return any(line.startswith("#") or DEFINITION.match(line) for line in text.splitlines())


def sources(path):
    """(name, C text, extra flags) of the files to compile for one document."""
    label = os.path.basename(path)
    out = []
    pieces = [PRELUDE]
    for index, (line, text) in enumerate(blocks(path)):
        located = '#line %d "%s"\n%s' % (line, path, text)
        if is_program(text):
            out.append(("%s-program-%d.c" % (label, index), located, []))
        elif is_top_level(text):
            pieces.append(located)
        else:
            pieces.append(
                "static int snippet_%d(int32_t axis, int32_t target) {\n"
                "(void)axis;\n(void)target;\n{\n%s}\nreturn 0;\n}\n" % (index, located))
    if len(pieces) > 1:
        # Pieces define helpers that nothing in them calls.
        out.append(("%s-pieces.c" % label, "\n".join(pieces), ["-Wno-unused-function"]))
    return out


def check(compiler, include_dir, paths):
    failed = 0
    count = 0
    with tempfile.TemporaryDirectory(prefix="velk-snippets-") as scratch:
        for path in paths:
            snippets = len(blocks(path))
            if snippets == 0:
                print("%s: no C snippets" % path)
                failed += 1
            count += snippets
            for name, text, extra in sources(path):
                source = os.path.join(scratch, name)
                with open(source, "w", encoding="utf-8") as f:
                    f.write(text)
                run = subprocess.run(
                    [compiler] + FLAGS + extra + ["-I", include_dir, "-fsyntax-only", source],
                    capture_output=True, text=True)
                if run.returncode != 0:
                    print(run.stdout + run.stderr)
                    failed += 1
    if failed:
        return 1
    print("%d C snippets of %d documents compile with %s" % (count, len(paths), " ".join(FLAGS)))
    return 0


def first_program(path):
    for _, text in blocks(path):
        if is_program(text):
            sys.stdout.write(text)
            return 0
    print("%s: no whole program" % path, file=sys.stderr)
    return 1


def main(argv):
    if len(argv) >= 5 and argv[1] == "check":
        return check(argv[2], argv[3], argv[4:])
    if len(argv) == 3 and argv[1] == "first":
        return first_program(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
