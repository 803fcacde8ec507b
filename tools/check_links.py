#!/usr/bin/python3
"""Check that every relative link in the manual resolves.

    check_links.py [ROOT]

Reads README.md, docs/*.md, bench/README.md and CHANGELOG.md under ROOT (the
source tree: this script's parent directory by default). A link's path must
name a file or directory, and its #anchor, if any, a heading of the Markdown
file it points to, under the anchor names GitHub gives headings. Links with a
scheme (https:, mailto:) are not followed. Prints one line per broken link and
exits with status 1 when there is any.
"""

import os
import re
import sys
from urllib.parse import unquote

PAGES = ["README.md", "docs/*.md", "bench/README.md", "CHANGELOG.md"]

# An inline link or image: [text](target) or [text](target "title").
_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
_HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
_FENCE = re.compile(r"^\s*(```|~~~)")
_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def _prose_lines(path):
    """(line number, text) of the lines outside fenced code blocks, with
    inline code spans blanked so that neither is read as links or headings."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = _FENCE.match(line)
            if m:
                if fence is None:
                    fence = m.group(1)
                elif m.group(1) == fence:
                    fence = None
                continue
            if fence is None:
                yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: its text without markup, lower case,
    punctuation dropped, spaces turned into hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = text.lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


_anchor_cache = {}


def anchors(path):
    if path not in _anchor_cache:
        seen = {}
        names = set()
        for _, line in _prose_lines(path):
            m = _HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            names.add(base if n == 0 else f"{base}-{n}")
        _anchor_cache[path] = names
    return _anchor_cache[path]


def links(path):
    for number, line in _prose_lines(path):
        for m in _LINK.finditer(re.sub(r"`[^`]*`", "", line)):
            yield number, m.group(1)


def check_page(root, page):
    problems = []
    here = os.path.dirname(page)
    for number, target in links(os.path.join(root, page)):
        if _SCHEME.match(target):
            continue
        path, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(root, here, unquote(path))) if path else os.path.join(root, page)
        where = f"{page}:{number}: {target}"
        if not os.path.exists(resolved):
            problems.append(f"{where}: no such file or directory")
        elif anchor:
            if not resolved.endswith(".md") or os.path.isdir(resolved):
                problems.append(f"{where}: an anchor into a file that is not Markdown")
            elif unquote(anchor).lower() not in anchors(resolved):
                problems.append(f"{where}: no heading with anchor #{anchor}")
    return problems


def pages(root):
    """The pages to check; a named page that is missing is kept, to be reported."""
    found = []
    for pattern in PAGES:
        directory, _, name = pattern.rpartition("/")
        if name.startswith("*"):
            full = os.path.join(root, directory)
            if os.path.isdir(full):
                found += sorted(f"{directory}/{f}" for f in os.listdir(full) if f.endswith(name[1:]))
        else:
            found.append(pattern)
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = []
    checked = 0
    for page in pages(root):
        if not os.path.exists(os.path.join(root, page)):
            problems.append(f"{page}: missing")
            continue
        checked += 1
        problems += check_page(root, page)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} broken link(s) in {checked} page(s)")
        return 1
    print(f"every relative link of {checked} page(s) resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
