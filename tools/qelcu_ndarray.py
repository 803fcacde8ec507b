#!/usr/bin/python3
"""Read n-dimensional array files written by qelcuda::fwrite_ndarray.

A file is zero or more records back to back, each in the writer's byte order
with no padding. This reader takes that order to be little-endian, the order of
the x86-64 and aarch64 hosts the library runs on: the counts and extents are
always read little-endian, the elements in `byteorder` ("<" by default):

    int32 D                     number of dimensions
    int32 extent[D]             only when D > 0
    T     element[E]            only when D > 0 and every extent is > 0;
                                E is the product of the extents

The element type T is not recorded: the caller names it (float32 by default).
A record with D <= 0 holds the count alone and no elements; a record with a
zero or negative extent holds the count and the extents and no elements.

Which extent varies fastest is not recorded either. The writer stores the
elements in the order they lie in the host array, so this reader shapes them
with the first extent varying fastest (order "F", the column-major order of
qelcuda's own matrices): element i0 + e0*(i1 + e1*(i2 + ...)) of the record
becomes a[i0, i1, i2, ...]. Pass order="C" for data laid out with the last
extent varying fastest.

As a module:

    import qelcu_ndarray
    uniform, normal = qelcu_ndarray.read_ndarrays("test_dbuff_rand_dpr32.bin")

As a command, it prints one line per record and can draw histograms:

    qelcu_ndarray FILE [--dtype float64] [--png hist.png]      # installed
    /usr/bin/python3 tools/qelcu_ndarray.py FILE ...            # from the source tree

An install puts the command in <prefix>/bin and the module in
<prefix>/lib/python3/dist-packages (Python's own path when the prefix is /usr;
otherwise add that directory to PYTHONPATH).
"""

import argparse
import os
import sys
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np

__all__ = ["NdarrayFileError", "Record", "iter_records", "read_records",
           "read_ndarrays", "record_stats", "histogram_figure", "main"]

_INT32 = np.dtype("<i4")


class NdarrayFileError(ValueError):
    """A truncated or malformed file. `offset` is the byte offset where the
    missing or bad field starts; `record_offset` where its record starts."""

    def __init__(self, message, offset, record_offset):
        super().__init__(message)
        self.offset = offset
        self.record_offset = record_offset


@dataclass
class Record:
    index: int                  # position of the record in the file
    offset: int                 # byte offset of its count
    ndim: int                   # the count D as stored (may be <= 0)
    extents: Tuple[int, ...]    # as stored (may hold zeros or negatives)
    array: np.ndarray           # shaped by the extents; empty when D <= 0

    @property
    def nbytes(self) -> int:
        """Bytes the record occupies in the file."""
        return 4 + 4 * len(self.extents) + self.array.nbytes


def _element_dtype(dtype, byteorder):
    dt = np.dtype(dtype)
    if dt.kind not in "biufc" or dt.itemsize == 0:
        raise TypeError(f"element type must be a fixed-size number type, not {dt}")
    return dt.newbyteorder(byteorder) if dt.itemsize > 1 else dt


def _shape_text(extents):
    return "x".join(str(e) for e in extents) if extents else "()"


def _stream_size(f):
    pos = f.tell()
    end = f.seek(0, os.SEEK_END)
    f.seek(pos)
    return end


def _read_exact(f, nbytes, end, offset, what, record_offset, index):
    """Read nbytes at offset, or raise naming what was being read."""
    left = end - offset
    if nbytes > left:
        raise NdarrayFileError(
            f"record {index} (at byte offset {record_offset}): {what} needs {nbytes} "
            f"bytes from byte offset {offset}, but the file has {left} left",
            offset, record_offset)
    buf = bytearray(nbytes)
    got = f.readinto(buf)
    if got != nbytes:   # the file shrank while it was being read
        raise NdarrayFileError(
            f"record {index} (at byte offset {record_offset}): {what} needs {nbytes} "
            f"bytes from byte offset {offset}, but only {got} could be read",
            offset, record_offset)
    return buf


def _iter_stream(f, dt, order, start):
    end = _stream_size(f)
    offset, index = start, 0
    while offset < end:
        rec_off = offset
        ndim = int(np.frombuffer(
            _read_exact(f, 4, end, offset, "the dimension count", rec_off, index), _INT32)[0])
        offset += 4
        extents: Tuple[int, ...] = ()
        if ndim > 0:
            raw = _read_exact(f, 4 * ndim, end, offset, f"{ndim} extents", rec_off, index)
            extents = tuple(int(e) for e in np.frombuffer(raw, _INT32))
            offset += 4 * ndim
        # A zero or negative extent means no elements, the way the writer counts.
        shape = tuple(max(e, 0) for e in extents)
        size = int(np.prod(shape, dtype=object)) if extents else 0
        if size > 0:
            raw = _read_exact(f, size * dt.itemsize, end, offset,
                              f"shape {_shape_text(extents)} of {dt.name} elements",
                              rec_off, index)
            array = np.frombuffer(raw, dt).reshape(shape, order=order)
            offset += size * dt.itemsize
        else:
            array = np.empty(shape if extents else (0,), dt, order=order)
        yield Record(index, rec_off, ndim, extents, array)
        index += 1


def iter_records(source, dtype=np.float32, order="F", byteorder="<"):
    """Yield the records of `source` (a path, or a seekable binary file
    positioned at the first record) one by one as Record objects.

    Raises NdarrayFileError when the file ends inside a record."""
    if order not in ("F", "C"):
        raise ValueError(f"order must be 'F' or 'C', not {order!r}")
    dt = _element_dtype(dtype, byteorder)
    if hasattr(source, "readinto"):
        yield from _iter_stream(source, dt, order, source.tell())
        return
    with open(source, "rb") as f:
        yield from _iter_stream(f, dt, order, 0)


def read_records(source, dtype=np.float32, order="F", byteorder="<") -> List[Record]:
    """All records of `source` as Record objects (offsets, stored extents, arrays)."""
    return list(iter_records(source, dtype, order, byteorder))


def read_ndarrays(source, dtype=np.float32, order="F", byteorder="<") -> List[np.ndarray]:
    """All records of `source` as numpy arrays shaped by their extents."""
    return [r.array for r in iter_records(source, dtype, order, byteorder)]


def record_stats(a: np.ndarray, chunk: int = 1 << 20) -> dict:
    """Size, NaN and infinity counts, and min, max, mean and standard deviation
    (population, in double precision) of the finite elements of `a`. The
    statistics are NaN when there is no finite element."""
    flat = a.ravel(order="K")
    stats = {"size": int(flat.size), "nan": 0, "inf": 0, "finite": 0,
             "min": np.nan, "max": np.nan, "mean": np.nan, "std": np.nan}
    if np.iscomplexobj(flat):
        raise TypeError("statistics need real elements")
    total, lo, hi = 0.0, None, None
    # Chunks keep the double-precision temporaries small for 100 MB records.
    for k in range(0, flat.size, chunk):
        c = flat[k:k + chunk]
        fin = np.isfinite(c)
        stats["nan"] += int(np.count_nonzero(np.isnan(c)))
        stats["inf"] += int(np.count_nonzero(np.isinf(c)))
        v = c[fin].astype(np.float64)
        if v.size == 0:
            continue
        stats["finite"] += int(v.size)
        total += float(v.sum())
        lo = v.min() if lo is None else min(lo, v.min())
        hi = v.max() if hi is None else max(hi, v.max())
    n = stats["finite"]
    if n == 0:
        return stats
    mean = total / n
    squares = 0.0
    for k in range(0, flat.size, chunk):   # second pass: no cancellation
        c = flat[k:k + chunk]
        v = c[np.isfinite(c)].astype(np.float64) - mean
        squares += float(np.dot(v, v))
    stats.update(min=float(lo), max=float(hi), mean=mean, std=(squares / n) ** 0.5)
    return stats


def _format_line(rec: Record, s: dict) -> str:
    return (f"{rec.index}: offset={rec.offset} ndim={rec.ndim} shape={_shape_text(rec.extents)} "
            f"size={s['size']} min={s['min']:.9g} max={s['max']:.9g} mean={s['mean']:.9g} "
            f"std={s['std']:.9g} nan={s['nan']} inf={s['inf']}")


def histogram_figure(records, name, stats=None, bins=100):
    """A matplotlib figure with one histogram panel per record, each titled
    with `name` (the file) and the record's index and shape, and labelled with
    what its axes count. `stats` are the records' record_stats, computed when
    not given."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if stats is None:
        stats = [record_stats(rec.array) for rec in records]
    n = max(len(records), 1)
    fig, axes = plt.subplots(n, 1, figsize=(7, 2.6 * n), squeeze=False)
    for ax, rec, s in zip(axes[:, 0], records, stats):
        ax.set_title(f"{name}: record {rec.index}, shape {_shape_text(rec.extents)}", fontsize=10)
        if s["finite"] == 0:
            ax.text(0.5, 0.5, "no finite elements" if s["size"] else "no elements",
                    ha="center", va="center", transform=ax.transAxes)
            ax.set_axis_off()
            continue
        flat = rec.array.ravel(order="K")
        counts, edges = None, None
        for k in range(0, flat.size, 1 << 22):
            c = flat[k:k + (1 << 22)]
            c = c[np.isfinite(c)]
            h, e = np.histogram(c, bins=bins, range=(s["min"], s["max"]) if s["max"] > s["min"]
                                else (s["min"] - 0.5, s["max"] + 0.5))
            counts, edges = (h, e) if counts is None else (counts + h, edges)
        ax.stairs(counts, edges, fill=True)
        ax.set_xlabel(f"element value ({rec.array.dtype}, finite elements only)")
        ax.set_ylabel("elements per bin")
    if not records:
        axes[0, 0].set_title(f"{name}: no records", fontsize=10)
        axes[0, 0].set_axis_off()
    fig.tight_layout()
    return fig


def _draw_histograms(path, name, records, stats, bins):
    import matplotlib.pyplot as plt

    fig = histogram_figure(records, name, stats, bins)
    fig.savefig(path, format="png")
    plt.close(fig)


_EXPECT_HELP = """\
a check, repeatable; the command exits with status 1 when one fails:
  records=N            the file holds N records
  R:shape=AxB          record R has extents A, B (as written, e.g. 5000x5000)
  R:STAT=V[+-T]        |STAT - V| <= T (default 0) for record R, where STAT is
                       one of ndim, size, min, max, mean, std, nan, inf"""

_STATS = ("ndim", "size", "min", "max", "mean", "std", "nan", "inf")


def _check(expect: str, records, stats) -> Optional[str]:
    """None when the expectation holds, otherwise the reason it fails."""
    key, sep, want = expect.partition("=")
    if not sep:
        raise ValueError(f"--expect {expect!r}: missing '='")
    if key == "records":
        got = len(records)
        return None if got == int(want) else f"the file holds {got} records, not {want}"
    r, sep, what = key.partition(":")
    if not sep or not r.isdigit() or what not in _STATS + ("shape",):
        raise ValueError(f"--expect {expect!r}: expected records=N, R:shape=... or R:STAT=V[+-T]")
    r = int(r)
    if r >= len(records):
        return f"record {r} does not exist (the file holds {len(records)})"
    if what == "shape":
        got = _shape_text(records[r].extents)
        return None if got == want else f"record {r} has shape {got}, not {want}"
    value, _, tol = want.partition("+-")
    value, tol = float(value), float(tol or 0)
    got = records[r].ndim if what == "ndim" else stats[r][what]
    if abs(got - value) <= tol:
        return None
    return f"record {r}: {what} is {got:.9g}, not {value:g} within {tol:g}"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(
        prog="qelcu_ndarray",
        description="Print one line per record of an n-dimensional array file: "
                    "shape, and min, max, mean and standard deviation of the finite "
                    "elements, with the counts of NaN and infinite elements.",
        epilog="exit status: 0; 1 when an --expect check fails; 2 when the file cannot "
               "be read (the message names the byte offset) or an argument is wrong",
        formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("file", help="the array file")
    p.add_argument("--dtype", default="float32",
                   help="element type, a numpy name (default float32)")
    p.add_argument("--order", choices=("F", "C"), default="F",
                   help="F: first extent varies fastest (default); C: last extent fastest")
    p.add_argument("--png", metavar="FILE", help="draw a histogram per record into FILE")
    p.add_argument("--bins", type=int, default=100, help="histogram bins (default 100)")
    p.add_argument("--expect", action="append", default=[], metavar="CHECK", help=_EXPECT_HELP)
    args = p.parse_args(argv)

    try:
        dt = np.dtype(args.dtype)
        if dt.kind not in "biuf":
            raise TypeError(f"--dtype must be a real number type, not {dt}")
        records, stats = [], []
        for rec in iter_records(args.file, dt, args.order):
            records.append(rec)
            stats.append(record_stats(rec.array))
            print(_format_line(rec, stats[-1]), flush=True)
        if args.png:
            _draw_histograms(args.png, os.path.basename(args.file), records, stats, args.bins)
        failures = [m for m in (_check(e, records, stats) for e in args.expect) if m]
    except (OSError, NdarrayFileError, TypeError, ValueError) as e:
        print(f"qelcu_ndarray: {args.file}: {e}", file=sys.stderr)
        return 2
    for m in failures:
        print(f"qelcu_ndarray: {args.file}: check failed: {m}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
