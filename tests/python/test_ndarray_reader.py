"""The array file reader (tools/qelcu_ndarray.py) on files built byte by byte."""

import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

TOOLS = os.environ.get("QELCU_TOOLS_DIR",
                       os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
sys.path.insert(0, TOOLS)
import qelcu_ndarray as nd  # noqa: E402

COMMAND = os.path.join(TOOLS, "qelcu_ndarray.py")


def record(extents, values=(), fmt="f", ndim=None):
    """One record as the writer lays it out: count, extents, elements."""
    d = len(extents) if ndim is None else ndim
    return (struct.pack("<i", d) + struct.pack(f"<{len(extents)}i", *extents)
            + struct.pack(f"<{len(values)}{fmt}", *values))


class TempFiles(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.addCleanup(self._dir.cleanup)

    def write(self, data, name="a.bin"):
        path = os.path.join(self._dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def path(self, name):
        return os.path.join(self._dir.name, name)


class ReadRecords(TempFiles):
    def test_single_record_first_extent_fastest(self):
        path = self.write(record([2, 3], range(6)))
        (a,) = nd.read_ndarrays(path)
        self.assertEqual(a.dtype, np.float32)
        self.assertEqual(a.shape, (2, 3))
        for i in range(2):
            for j in range(3):
                self.assertEqual(a[i, j], i + 2 * j)
        (c,) = nd.read_ndarrays(path, order="C")
        self.assertEqual(c.shape, (2, 3))
        self.assertEqual(c[1, 0], 3.0)
        self.assertEqual(c.ravel().tolist(), list(range(6)))

    def test_records_back_to_back(self):
        # Every kind of record the format holds, in one file (the library's
        # writer refuses shapes without extents, but other writers may not).
        parts = [
            record([3], [1.5, -2.0, 7.25]),
            record([]),                     # D = 0: the count alone
            record([4, 0]),                 # zero extent: count and extents, no elements
            record([3, -2]),                # a negative extent counts as 0
            record([], ndim=-1),            # D < 0: the count alone
            record([1, 2, 2], range(4)),
        ]
        path = self.write(b"".join(parts))
        recs = nd.read_records(path)
        self.assertEqual([r.offset for r in recs],
                         [sum(map(len, parts[:k])) for k in range(len(parts))])
        self.assertEqual([r.nbytes for r in recs], [len(p) for p in parts])
        self.assertEqual([r.ndim for r in recs], [1, 0, 2, 2, -1, 3])
        self.assertEqual([r.extents for r in recs], [(3,), (), (4, 0), (3, -2), (), (1, 2, 2)])
        self.assertEqual([r.array.shape for r in recs], [(3,), (0,), (4, 0), (3, 0), (0,), (1, 2, 2)])
        self.assertEqual(recs[0].array.tolist(), [1.5, -2.0, 7.25])
        self.assertEqual(recs[5].array[0, 1, 1], 3.0)

    def test_empty_file_has_no_records(self):
        self.assertEqual(nd.read_ndarrays(self.write(b"")), [])

    def test_dtype_sets_element_size(self):
        cases = [("float64", "d", [0.1, 1e300, -3.0]), (np.int32, "i", [-7, 0, 2**31 - 1]),
                 ("int64", "q", [-2**62, 5, 9]), (np.uint8, "B", [0, 255, 3])]
        for dtype, fmt, values in cases:
            with self.subTest(dtype=dtype):
                data = record([3], values, fmt) + record([1], values[:1], fmt)
                a, b = nd.read_ndarrays(self.write(data), dtype=dtype)
                self.assertEqual(a.dtype, np.dtype(dtype))
                self.assertEqual(a.tolist(), values)
                self.assertEqual(b.tolist(), values[:1])

    def test_reads_from_open_stream_at_its_position(self):
        data = b"\xff" * 5 + record([2], [4.0, 5.0])
        f = io.BytesIO(data)
        f.seek(5)
        (r,) = nd.read_records(f)
        self.assertEqual(r.offset, 5)
        self.assertEqual(r.array.tolist(), [4.0, 5.0])

    def test_truncated_file_names_the_offset(self):
        good = record([2], [1.0, 2.0])             # 16 bytes
        cases = [
            # name, bytes, offset of the missing field, start of its record, phrase
            ("count", good + b"\x01\x00", 16, 16, "dimension count"),
            ("extents", good + struct.pack("<3i", 3, 4, 4), 20, 16, "3 extents"),
            ("elements", record([2, 3], range(5)), 12, 0, "shape 2x3 of float32"),
            ("huge count", struct.pack("<i", 2**31 - 1), 4, 0, "2147483647 extents"),
            ("huge shape", record([2**31 - 1] * 4), 20, 0, "shape"),
        ]
        for name, data, offset, start, phrase in cases:
            with self.subTest(name):
                path = self.write(data)
                with self.assertRaises(nd.NdarrayFileError) as cm:
                    nd.read_ndarrays(path)
                self.assertEqual(cm.exception.offset, offset)
                self.assertEqual(cm.exception.record_offset, start)
                self.assertIn(f"byte offset {offset}", str(cm.exception))
                self.assertIn(phrase, str(cm.exception))

    def test_float64_file_read_as_float32_elements_fails_on_the_next_count(self):
        # The element type is not recorded: a wrong guess shows up as a bad layout.
        data = record([1], [2.0], "d") + record([1], [3.0], "d")
        with self.assertRaises(nd.NdarrayFileError):
            nd.read_ndarrays(self.write(data), dtype="float32")

    def test_rejects_non_numeric_dtype_and_bad_order(self):
        path = self.write(record([1], [1.0]))
        with self.assertRaises(TypeError):
            nd.read_ndarrays(path, dtype="U4")
        with self.assertRaises(ValueError):
            nd.read_ndarrays(path, order="K")


class Statistics(unittest.TestCase):
    def test_finite_elements_only_and_counts_of_specials(self):
        a = np.array([1.0, np.nan, 3.0, np.inf, -np.inf, 5.0, np.nan], np.float32)
        s = nd.record_stats(a, chunk=3)         # chunks split the specials
        self.assertEqual((s["size"], s["nan"], s["inf"], s["finite"]), (7, 2, 2, 3))
        self.assertEqual((s["min"], s["max"], s["mean"]), (1.0, 5.0, 3.0))
        self.assertAlmostEqual(s["std"], np.std([1.0, 3.0, 5.0]), places=12)

    def test_no_finite_elements(self):
        for a in (np.empty((4, 0), np.float32), np.array([np.nan, np.inf])):
            s = nd.record_stats(a)
            self.assertTrue(all(np.isnan(s[k]) for k in ("min", "max", "mean", "std")))


class Command(TempFiles):
    def run_command(self, *args):
        env = dict(os.environ, MPLBACKEND="Agg")
        return subprocess.run([sys.executable, COMMAND, *args], capture_output=True,
                              text=True, env=env, timeout=120)

    def test_one_line_per_record(self):
        values = [1.0, float("nan"), 3.0, float("inf"), 5.0, 7.0]
        path = self.write(record([3, 2], values) + record([]) + record([4, 0]))
        out = self.run_command(path)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), [
            "0: offset=0 ndim=2 shape=3x2 size=6 min=1 max=7 mean=4 std=2.23606798 nan=1 inf=1",
            "1: offset=36 ndim=0 shape=() size=0 min=nan max=nan mean=nan std=nan nan=0 inf=0",
            "2: offset=40 ndim=2 shape=4x0 size=0 min=nan max=nan mean=nan std=nan nan=0 inf=0",
        ])

    def test_dtype_option(self):
        out = self.run_command(self.write(record([2], [-4, 6], "q")), "--dtype", "int64")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("shape=2 size=2 min=-4 max=6 mean=1 std=5 ", out.stdout)

    def test_truncated_file_prints_the_good_records_then_fails(self):
        out = self.run_command(self.write(record([1], [2.0]) + record([5], [1.0])))
        self.assertEqual(out.returncode, 2)
        self.assertEqual(len(out.stdout.splitlines()), 1)
        self.assertIn("byte offset 20", out.stderr)

    def test_png_has_a_histogram_per_record(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("matplotlib is not installed")
        rng = np.random.default_rng(3)
        one = record([50, 40], rng.standard_normal(2000))
        heights = []
        for name, data in [("one", one), ("three", one + record([]) + record([2], [1, 1]))]:
            png = self.path(name + ".png")
            out = self.run_command(self.write(data, name + ".bin"), "--png", png, "--bins", "20")
            self.assertEqual(out.returncode, 0, out.stderr)
            with open(png, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            heights.append(struct.unpack(">I", head[20:24])[0])
        self.assertGreater(heights[1], 2 * heights[0])   # panels are stacked

    def test_each_panel_names_the_file_and_record_and_labels_its_axes(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("matplotlib is not installed")
        import matplotlib.pyplot as plt
        path = self.write(record([2, 2], [1, 2, 3, 4]) + record([]), "hits.bin")
        recs = nd.read_records(path)
        fig = nd.histogram_figure(recs, "hits.bin", bins=4)
        self.addCleanup(plt.close, fig)
        first, second = fig.axes
        self.assertEqual(first.get_title(), "hits.bin: record 0, shape 2x2")
        self.assertIn("element value (float32", first.get_xlabel())
        self.assertEqual(first.get_ylabel(), "elements per bin")
        self.assertEqual(second.get_title(), "hits.bin: record 1, shape ()")
        empty = nd.histogram_figure([], "none.bin")
        self.addCleanup(plt.close, empty)
        self.assertEqual(empty.axes[0].get_title(), "none.bin: no records")

    def test_expectations_as_ci_checks_the_benchmark_file(self):
        rng = np.random.default_rng(7)
        n = 200 * 300
        data = (record([200, 300], rng.random(n, np.float32))
                + record([200, 300], rng.standard_normal(n, np.float32)))
        path = self.write(data)
        checks = ["records=2", "0:shape=200x300", "1:shape=200x300", "0:mean=0.5+-0.01",
                  "0:min=0.5+-0.5", "0:max=0.5+-0.5", "1:mean=0+-0.02", "1:std=1+-0.02",
                  "0:nan=0", "1:inf=0"]
        out = self.run_command(path, *(a for c in checks for a in ("--expect", c)))
        self.assertEqual(out.returncode, 0, out.stderr)
        for bad, reason in [("records=3", "holds 2 records"), ("1:std=2+-0.1", "std is 0.99"),
                            ("0:shape=300x200", "shape 200x300"), ("2:mean=0", "record 2 does not exist")]:
            with self.subTest(bad):
                out = self.run_command(path, "--expect", "0:mean=0.5+-0.01", "--expect", bad)
                self.assertEqual(out.returncode, 1)
                self.assertIn(reason, out.stderr)
        out = self.run_command(path, "--expect", "0:median=1")
        self.assertEqual(out.returncode, 2)


if __name__ == "__main__":
    unittest.main()
