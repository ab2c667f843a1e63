#!/usr/bin/env python3
"""Peer of bench_hits: the same tree de-Doppler search written with numpy on one thread.

    hits_peer.py --cells FILE --rows N --bins M --window W [--snr X]

FILE holds N x M little-endian float32 cells of linear power, row after row (time down the
rows, frequency along them), as bench_hits decoded them from the collection's tiles. Each
window of W rows is searched as bench_hits searches it: every path drifting 0 to W - 1 bins
over the window, rising and falling, summed by the tree (vectorised over blocks, drifts and
columns; the loop is over the tree's levels and each level's drifts), then the SNR of every
path against the median and 1.4826 x MAD of the drift-0 sums, and the paths above the
threshold counted. Prints "numpy: C cells in S s, R M cells/s (H paths above SNR X)".
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402


def tree_sums(block, max_drift):
    """Sums of every path of drift 0 .. max_drift rising along the columns: (drifts, width)."""
    rows, width = block.shape
    levels = rows.bit_length() - 1
    data = block[:, np.newaxis, :].copy()  # (blocks, drifts, width)
    for level in range(1, levels + 1):
        drifts = (max_drift >> (levels - level)) + 1
        first = data[0::2]
        second = data[1::2]
        out = np.zeros((first.shape[0], drifts, width), dtype=np.float32)
        for j in range(first.shape[1]):
            if 2 * j < drifts:
                out[:, 2 * j, : width - j] = first[:, j, : width - j] + second[:, j, j:]
            if 2 * j + 1 < drifts:
                out[:, 2 * j + 1, : width - j - 1] = first[:, j, : width - j - 1] + second[:, j, j + 1:]
        data = out
    return data[0]


def search_window(block, snr):
    rows = block.shape[0]
    rising = tree_sums(block, rows - 1)
    falling = tree_sums(block[:, ::-1], rows - 1)
    steady = rising[0]
    median = np.median(steady)
    deviation = 1.4826 * np.median(np.abs(steady - median))
    threshold = median + snr * deviation
    return int(np.count_nonzero(rising > threshold) + np.count_nonzero(falling[1:] > threshold))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", required=True)
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--bins", type=int, required=True)
    parser.add_argument("--window", type=int, required=True)
    parser.add_argument("--snr", type=float, default=10.0)
    args = parser.parse_args()
    cells = np.fromfile(args.cells, dtype="<f4").reshape(args.rows, args.bins)
    started = time.perf_counter()
    found = 0
    for first in range(0, args.rows - args.window + 1, args.window):
        block = cells[first : first + args.window]
        # The block divided by each column's median, as the search flattens the band.
        block = block / np.median(block, axis=0)
        found += search_window(np.ascontiguousarray(block, dtype=np.float32), args.snr)
    seconds = time.perf_counter() - started
    total = args.rows * args.bins
    print(f"numpy: {total} cells in {seconds:.3f} s, {total / seconds / 1e6:.2f} M cells/s "
          f"({found} paths above SNR {args.snr:g})")


if __name__ == "__main__":
    main()
