#!/usr/bin/env python3
"""Every link of the Markdown files leads somewhere: to a file or directory that exists, seen
from the file's own directory, and to a heading of the document it names after '#'. Links to
other sites are not followed.

    doc_links.py FILE...
"""
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```")


def lines_outside_code(path):
    """(number, line) outside fenced blocks, with inline code taken out: no links there."""
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                inside = not inside
            elif not inside:
                yield number, re.sub(r"`[^`]*`", "", line)


def anchors(path):
    """The anchors of a document's headings, as GitHub makes them."""
    found = set()
    for _, line in lines_outside_code(path):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            text = heading.group(1).strip().lower()
            text = re.sub(r"[^\w\- ]", "", text)
            found.add(text.replace(" ", "-"))
    return found


def check(path):
    problems = []
    base = os.path.dirname(os.path.abspath(path))
    for number, line in lines_outside_code(path):
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(base, file_part)) if file_part else path
            if not os.path.exists(where):
                problems.append("%s:%d: %s: no such file" % (path, number, target))
            elif anchor and where.endswith(".md") and anchor not in anchors(where):
                problems.append("%s:%d: %s: no such heading" % (path, number, target))
    return problems


def main(paths):
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    problems = [p for path in paths for p in check(path)]
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("every link of %d documents leads somewhere" % len(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
