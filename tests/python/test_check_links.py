"""The manual's link check (tools/check_links.py) on a small tree of pages."""

import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

TOOLS = os.environ.get("QELCU_TOOLS_DIR",
                       os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
sys.path.insert(0, TOOLS)
import check_links  # noqa: E402


class LinkCheck(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name
        os.makedirs(os.path.join(self.root, "docs"))
        os.makedirs(os.path.join(self.root, "bench"))
        self.write("bench/README.md", "# Benchmarks\n")
        self.write("CHANGELOG.md", "# Changes\n\n## 0.1.0\n")
        self.write("docs/page.md",
                   "# A page\n\n## The CPU runtime's `cudaMalloc`, and more\n\n## Notes\n\n## Notes\n\n"
                   "```\n## not a heading\n[not a link](nowhere.md)\n```\n")

    def tearDown(self):
        self._dir.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)

    def run_check(self, readme):
        self.write("README.md", readme)
        out = io.StringIO()
        with redirect_stdout(out):
            status = check_links.main(["check_links.py", self.root])
        return status, out.getvalue()

    def test_links_that_resolve(self):
        status, out = self.run_check(
            "# Title\n\n## Local heading\n\n"
            "[a](docs/page.md) [b](docs/page.md#the-cpu-runtimes-cudamalloc-and-more) "
            "[c](docs/page.md#notes-1) [d](#local-heading) [e](bench/README.md) [f](docs) "
            "[g](https://example.org/missing.md) `[h](in-code.md)`\n")
        self.assertEqual(status, 0, out)

    def test_broken_links_are_each_reported(self):
        # A missing file, a missing anchor, an anchor of a heading inside a code
        # block, a third duplicate that does not exist, and one in CHANGELOG.md.
        self.write("CHANGELOG.md", "# Changes\n\nSee [gone](docs/gone.md).\n")
        status, out = self.run_check(
            "# Title\n\n[a](docs/missing.md) [b](docs/page.md#no-such) "
            "[c](docs/page.md#not-a-heading) [d](docs/page.md#notes-2)\n")
        self.assertEqual(status, 1)
        for expected in ("README.md:3: docs/missing.md: no such file",
                         "README.md:3: docs/page.md#no-such: no heading",
                         "README.md:3: docs/page.md#not-a-heading: no heading",
                         "README.md:3: docs/page.md#notes-2: no heading",
                         "CHANGELOG.md:3: docs/gone.md: no such file"):
            self.assertIn(expected, out)

    def test_a_missing_page_fails(self):
        os.remove(os.path.join(self.root, "CHANGELOG.md"))
        status, out = self.run_check("# Title\n")
        self.assertEqual(status, 1)
        self.assertIn("CHANGELOG.md: missing", out)


if __name__ == "__main__":
    unittest.main()
