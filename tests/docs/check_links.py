#!/usr/bin/env python3
"""Checks the relative links of the repository's Markdown files.

Usage: check_links.py ROOT

Reads every *.md file below ROOT, leaving out hidden folders, node_modules,
ROOT/build (where the presets build) and any other build tree (a folder with
a CMakeCache.txt). Each relative link, inline
([text](target), ![alt](target)) or a reference definition ([name]: target),
must point to a file or folder that exists inside ROOT and, when it has a
#fragment, to a heading of that file, with the anchor GitHub gives it.
A target that begins with / is taken from ROOT, as GitHub takes it from the
repository's root. Links inside fenced code blocks and code spans are not
links; web and mail links (any target with a scheme) are not fetched.

Prints one line per broken link, FILE:LINE: LINK: what is wrong, and exits
1 when there is any.
"""
import os
import re
import sys
import unicodedata
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}#{1,6}(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>\n]*>|[^\s)]+)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*(<[^>\n]*>|\S+)", re.M)
# A code span may run over a line break, never over a blank line.
CODE_SPAN = re.compile(r"(`+)(?!`)(?:(?!\n[ \t]*\n).)*?(?<!`)\1(?!`)", re.S)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
LINE_ANCHOR = re.compile(r"L[0-9]+(-L[0-9]+)?")


def without_fences(text):
    """The text with the lines of fenced code blocks blanked."""
    lines = text.split("\n")
    fence = None
    for i, line in enumerate(lines):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            lines[i] = ""
        elif fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) \
                    and not line.strip().strip(fence[0]):
                fence = None
            lines[i] = ""
    return "\n".join(lines)


def without_code(text):
    """The text with fenced blocks and code spans blanked, line breaks kept,
    so that offsets still give line numbers."""
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), without_fences(text))


def heading_text(raw):
    """What a heading shows: links and images as their text, no HTML tags."""
    raw = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", raw)
    return re.sub(r"<[^>]+>", "", raw)


def slug(text):
    """GitHub's anchor for a heading's text (github-slugger): lower case,
    everything but letters, digits, marks, connector punctuation, '-' and
    spaces removed, each space a '-'."""
    kept = "".join(c for c in text.lower()
                   if c in "- " or unicodedata.category(c)[0] in "LNM" or unicodedata.category(c) == "Pc")
    return kept.replace(" ", "-")


def anchors(text):
    """The anchors of a Markdown file's headings, in order; a repeated one
    gets -1, -2, ... as on GitHub."""
    seen = {}
    found = []
    for line in without_fences(text).split("\n"):
        m = ATX_HEADING.match(line)
        if not m:
            continue
        base = slug(heading_text(m.group(1) or "").strip())
        anchor = base
        while anchor in seen:
            seen[base] += 1
            anchor = f"{base}-{seen[base]}"
        seen[anchor] = 0
        found.append(anchor)
    return found


def links(text):
    """(line, target) of each link in a Markdown text."""
    clean = without_code(text)
    found = [(m.start(1), m.group(1)) for m in INLINE_LINK.finditer(clean)]
    found += [(m.start(1), m.group(1)) for m in REFERENCE_DEFINITION.finditer(clean)]
    return sorted((clean.count("\n", 0, at) + 1, target.strip("<>")) for at, target in found)


def markdown_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".") and d != "node_modules"
                               and not (folder == root and d == "build")
                               and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        yield from (os.path.join(folder, f) for f in sorted(files) if f.endswith(".md"))


def problems(root):
    """(file, line, link, what is wrong) of each broken link below root."""
    root = os.path.realpath(root)
    anchor_cache = {}
    for path in markdown_files(root):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        shown = os.path.relpath(path, root)
        for line, link in links(text):
            if SCHEME.match(link):
                continue
            target, _, fragment = link.partition("#")
            target = urllib.parse.unquote(target)
            if not target:
                resolved = path
            elif target.startswith("/"):
                resolved = os.path.join(root, target.lstrip("/"))
            else:
                resolved = os.path.join(os.path.dirname(path), target)
            resolved = os.path.realpath(resolved)
            if os.path.commonpath([root, resolved]) != root:
                yield shown, line, link, "points outside the repository"
            elif not os.path.exists(resolved):
                yield shown, line, link, f"no such file: {os.path.relpath(resolved, root)}"
            elif fragment and resolved.endswith(".md") and os.path.isfile(resolved):
                if resolved not in anchor_cache:
                    with open(resolved, encoding="utf-8") as f:
                        anchor_cache[resolved] = set(anchors(f.read()))
                if urllib.parse.unquote(fragment) not in anchor_cache[resolved]:
                    yield shown, line, link, f"no heading with the anchor #{fragment} in " \
                                             f"{os.path.relpath(resolved, root)}"
            elif fragment and not LINE_ANCHOR.fullmatch(fragment):
                yield shown, line, link, "a fragment on a file that is not Markdown cannot be checked"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = list(problems(sys.argv[1]))
    for shown, line, link, what in found:
        print(f"{shown}:{line}: {link}: {what}")
    print(f"{len(found)} broken link(s)" if found else "every relative link resolves")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
