#!/usr/bin/env python3
"""The link check against GitHub's anchor rules and a small tree of
Markdown files with links that resolve, links that do not, and text that
only looks like a link."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_links  # noqa: E402


class Anchors(unittest.TestCase):
    def test_headings_as_github_anchors_them(self):
        cases = [
            ("## The application's side", "the-applications-side"),
            ("### Every request: the token, the Host, the Origin",
             "every-request-the-token-the-host-the-origin"),
            ("# quorvane_backend_sidecar", "quorvane_backend_sidecar"),
            ("## `QUORVANE_ROOT` and the *data* directory", "quorvane_root-and-the-data-directory"),
            ("## C++ & Python 3.11!", "c--python-311"),
            ("## A -- B", "a----b"),
            ("## Ünïcode café", "ünïcode-café"),
            ("## See [the SBOM](building.md#the-sbom) first", "see-the-sbom-first"),
            ("## Closed heading ##", "closed-heading"),
            ("   ### Indented three spaces", "indented-three-spaces"),
        ]
        for heading, anchor in cases:
            with self.subTest(heading=heading):
                self.assertEqual(check_links.anchors(heading + "\n"), [anchor])

    def test_repeated_headings_are_numbered_and_fenced_ones_are_no_headings(self):
        text = "# Notes\n## Notes\n```sh\n# Notes\n```\n### Notes\n## Notes 1\n#hashtag\n"
        self.assertEqual(check_links.anchors(text), ["notes", "notes-1", "notes-2", "notes-1-1"])


class Tree(unittest.TestCase):
    FILES = {
        "README.md": """\
            # Top
            [fine](docs/guide.md) and [fine too](docs/guide.md#setting-up-twice-1)
            [own heading](#top), [a folder](docs), ![picture](docs/pic.png)
            [from the root](/docs/guide.md#setting-up), [line](tool.py#L3)
            [missing file](docs/gone.md) [missing anchor](docs/guide.md#nowhere)
            [wrapped
            text](docs/gone-too.md)
            [web](https://example.invalid/x.md) [mail](mailto:a@example.invalid)
            `[in a code span](docs/gone.md)`
            ```
            [in a fence](docs/gone.md)
            ```
            [ref]: docs/unknown.md
            [out](../outside.md) [fragment on code](tool.py#main)
            """,
        "docs/guide.md": """\
            # Guide
            ## Setting up
            ## Setting up (twice)
            ## Setting up, twice
            [back](../README.md#top) [wrong back](../README.md#bottom)
            """,
        "docs/pic.png": "",
        "tool.py": "",
        "node_modules/pkg/README.md": "[skipped](nowhere.md)\n",
        "build/notes.md": "[skipped](nowhere.md)\n",
        "tests/out/CMakeCache.txt": "",
        "tests/out/notes.md": "[skipped](nowhere.md)\n",
    }

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "repo")
        for name, text in self.FILES.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))
        self.addCleanup(self.tmp.cleanup)

    def test_each_broken_link_is_named_with_file_and_line(self):
        found = {(f, line, link) for f, line, link, _ in check_links.problems(self.root)}
        self.assertEqual(found, {
            ("README.md", 5, "docs/gone.md"),
            ("README.md", 5, "docs/guide.md#nowhere"),
            ("README.md", 7, "docs/gone-too.md"),
            ("README.md", 13, "docs/unknown.md"),
            ("README.md", 14, "../outside.md"),
            ("README.md", 14, "tool.py#main"),
            (os.path.join("docs", "guide.md"), 5, "../README.md#bottom"),
        })

    def test_the_command_fails_and_prints_file_line_and_link(self):
        done = subprocess.run([sys.executable, os.path.join(HERE, "check_links.py"), self.root],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("README.md:5: docs/guide.md#nowhere: no heading with the anchor #nowhere in "
                      "docs/guide.md", done.stdout)
        self.assertIn("README.md:5: docs/gone.md: no such file: docs/gone.md", done.stdout)

    def test_a_tree_without_broken_links_passes(self):
        with open(os.path.join(self.root, "README.md"), "w", encoding="utf-8") as f:
            f.write("# Top\n[guide](docs/guide.md#setting-up-twice)\n")
        with open(os.path.join(self.root, "docs", "guide.md"), "w", encoding="utf-8") as f:
            f.write("## Setting up (twice)\n")
        done = subprocess.run([sys.executable, os.path.join(HERE, "check_links.py"), self.root],
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "every relative link resolves"))


if __name__ == "__main__":
    unittest.main()
