#!/usr/bin/env python3
"""Peer of bench_resampler: the same polyphase resampler written with numpy on one thread.

Speed mode:  resampler_peer.py --fin HZ --fout HZ --seconds S
    converts S seconds of a noisy tone, best of 3, and prints
    "numpy: N outputs in S s, R M outputs/s".
File mode:   resampler_peer.py --fin HZ --fout HZ --in F --out F [--t0 S --ts S --te S]
    reads and writes little-endian complex64 samples like bench_resampler, so the two
    can be compared sample by sample.
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from numpy.lib.stride_tricks import sliding_window_view  # noqa: E402

N = 32


def design(attenuation=90.0, width=0.05, cutoff=0.5):
    taps = math.ceil(N * attenuation / (width * 22.0))
    taps = -(-taps // N) * N
    wc = cutoff * 2.0 * math.pi / N
    a = np.arange(taps, dtype=np.float64) - taps // 2
    with np.errstate(invalid="ignore", divide="ignore"):
        h = np.sin((a * wc).astype(np.float32)).astype(np.float64) / (a * math.pi)
    h[taps // 2] = wc / math.pi
    h = h.astype(np.float32)
    window = (0.53836 - 0.46164 * np.cos(2.0 * math.pi * np.arange(taps) / (taps - 1))).astype(np.float32)
    h = h * window
    h = (h / h.astype(np.float64).sum()).astype(np.float32)
    per_branch = taps // N
    bank = h.reshape(per_branch, N).T[:, ::-1].copy()
    lower = (taps // 2 - 1) // N
    upper = taps // 2 // N + 1
    return bank, lower, upper


def resample(x, fin, fout, t0, ts, te, bank, lower, upper, chunk=1 << 15):
    n = len(x)
    if math.isnan(ts):
        ts = t0
    if math.isnan(te):
        te = t0 + n / fin
    if not (fin > 0 and fout > 0 and math.isfinite(fin) and math.isfinite(fout)) or ts >= te:
        return None
    count = int((te - ts) * fout)
    if count == 0:
        return None
    width = lower + upper
    # Zero padding so every window [b - lower, b + upper) with b - lower <= n is a view.
    padded = np.concatenate([np.zeros(lower, np.complex64), x.astype(np.complex64),
                             np.zeros(width + lower + 1, np.complex64)])
    windows = sliding_window_view(padded, width)
    y = np.zeros(count, np.complex64)
    for start in range(0, count, chunk):
        i = np.arange(start, min(start + chunk, count), dtype=np.float64)
        u = i * fin * N / fout + (ts - t0) * fin * N
        ok = u >= 0
        m = np.floor(np.where(ok, u, 0)).astype(np.int64)
        delta = (u - m).astype(np.float32).astype(np.float64)
        b = m // N
        k = m % N
        k2 = (k + 1) % N
        b2 = np.where(k2 == 0, (m + 1) // N, b)
        # A window holds input when it reaches past index 0 and starts before the end.
        ok &= (b - lower < n) & (b2 - lower < n)
        b = np.clip(b, 0, n + lower)
        b2 = np.clip(b2, 0, n + lower)
        s1 = np.einsum("ij,ij->i", windows[b], bank[k])
        s2 = np.einsum("ij,ij->i", windows[b2], bank[k2])
        y[start:start + len(i)] = np.where(ok, delta * s2 + (1.0 - delta) * s1, 0)
    return y


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fin", type=float, required=True)
    parser.add_argument("--fout", type=float, required=True)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--in", dest="input")
    parser.add_argument("--out")
    parser.add_argument("--t0", type=float, default=0.0)
    parser.add_argument("--ts", type=float, default=float("nan"))
    parser.add_argument("--te", type=float, default=float("nan"))
    args = parser.parse_args()
    bank, lower, upper = design()

    if args.seconds is not None:
        n = int(args.fin * args.seconds)
        rng = np.random.default_rng(1)
        phase = 2.0 * math.pi * 0.1 * np.arange(n)
        x = (np.exp(1j * phase) + rng.normal(0, 0.1, n) + 1j * rng.normal(0, 0.1, n)).astype(np.complex64)
        best = float("inf")
        outputs = 0
        for _ in range(3):
            started = time.perf_counter()
            y = resample(x, args.fin, args.fout, 0.0, float("nan"), float("nan"), bank, lower, upper)
            best = min(best, time.perf_counter() - started)
            outputs = 0 if y is None else len(y)
        print(f"numpy: {outputs} outputs in {best:.3f} s, {outputs / best / 1e6:.2f} M outputs/s")
        return 0

    x = np.fromfile(args.input, dtype="<c8")
    y = resample(x, args.fin, args.fout, args.t0, args.ts, args.te, bank, lower, upper)
    if y is None:
        print("status 1")
        return 1
    y.astype("<c8").tofile(args.out)
    print(f"status 0, {len(y)} outputs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
