#!/usr/bin/env python3
"""Checks that every relative link in Markdown files leads somewhere: the file or folder it names
exists, and its #anchor is a heading of that file (or of the same file, for a bare #anchor),
named as GitHub names headings. Links with a scheme (https:, mailto:) are not followed.

Usage: check_links.py [--exclude PATH]... [PATH...]
PATHs are Markdown files or folders to search for them; without any, the Markdown files git
tracks in this repository. Prints one line per broken link, "file:line: ...", and exits 1 if
there is any."""
import os
import re
import subprocess
import sys
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}#{1,6}(?:\s+(.*?))?(?:\s+#+)?\s*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML_ANCHOR = re.compile(r"<a\s[^>]*(?:name|id)=\"([^\"]+)\"", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def lines_outside_code(text):
    """(line number, line) for each line not inside a fenced code block."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        yield number, line


def slug(heading):
    """GitHub's anchor for a heading: the text as shown (no markup), lowercased, with every
    character that is not a letter, a digit, a space, '-' or '_' dropped and spaces made '-'."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link shows its text
    text = re.sub(r"<[^>]+>", "", text)  # HTML tags
    text = text.lower()
    return "".join(c for c in text if c.isalnum() or c in "-_ ").replace(" ", "-")


def anchors(text):
    """Every anchor of a Markdown text: its headings' slugs (a repeated one gets -1, -2, ...) and
    the names of its HTML anchors."""
    found, seen = set(), {}
    previous = ""
    for _, line in lines_outside_code(text):
        heading = None
        m = ATX.match(line)
        if m:
            heading = m.group(1) or ""
        elif SETEXT.match(line) and previous.strip() and not previous.lstrip().startswith(("-", "*", "|", ">")):
            heading = previous.strip()
        if heading is not None:
            base = slug(heading)
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        found.update(HTML_ANCHOR.findall(line))
        previous = line
    return found


def links(text):
    """(line number, target) of every inline link, image and link definition outside code."""
    for number, line in lines_outside_code(text):
        plain = CODE_SPAN.sub("", line)
        for m in INLINE.finditer(plain):
            yield number, m.group(1)
        m = DEFINITION.match(plain)
        if m:
            yield number, m.group(1)


def check(path, read):
    problems = []
    for number, target in links(read(path)):
        if not target or SCHEME.match(target):
            continue
        file_part, _, anchor = target.partition("#")
        file_part, anchor = unquote(file_part), unquote(anchor)
        where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not os.path.exists(where):
            problems.append(f"{path}:{number}: broken link '{target}': no file or folder {where}")
        elif anchor and where.endswith(".md") and os.path.isfile(where) and anchor not in anchors(read(where)):
            problems.append(f"{path}:{number}: broken anchor '{target}': no heading '#{anchor}' in {where}")
    return problems


def markdown_files(paths, excluded):
    if not paths:
        listed = subprocess.run(["git", "ls-files", "-z", "*.md"], check=True, capture_output=True, text=True)
        files = [f for f in listed.stdout.split("\0") if f]
    else:
        files = []
        for p in paths:
            if os.path.isdir(p):
                for root, dirs, names in os.walk(p):
                    dirs.sort()
                    files += [os.path.join(root, n) for n in sorted(names) if n.endswith(".md")]
            else:
                files.append(p)
    excluded = [os.path.normpath(e) for e in excluded]
    return [f for f in files if not any(os.path.normpath(f) == e or os.path.normpath(f).startswith(e + os.sep) for e in excluded)]


def main(argv):
    excluded, paths = [], []
    args = iter(argv)
    for a in args:
        if a == "--exclude":
            excluded.append(next(args, ""))
        elif a.startswith("-"):
            sys.exit(__doc__.split("\n\n")[1])
        else:
            paths.append(a)
    cache = {}

    def read(path):
        if path not in cache:
            with open(path, encoding="utf-8") as f:
                cache[path] = f.read()
        return cache[path]

    files = markdown_files(paths, excluded)
    problems = [p for f in files for p in check(f, read)]
    for p in problems:
        print(p)
    print(f"check_links: {len(files)} Markdown file(s), {len(problems)} broken link(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
