#!/usr/bin/env python3
"""Coefficients of the probit lanes' tail function (src/simd/probit_lanes.h).

c(u) = 1 / m(u) - u for u in [0, 10], m the Mills ratio Phi(-u) / phi(u):
the ratio phi / Phi at -u is u + c(u), and its curvature (u + c) c.  The
interval is cut into 20 pieces of width 1/2; on piece k, with t = 4 u -
(2 k + 1) in [-1, 1], c is the Chebyshev interpolant of degree 11 at the
Chebyshev points (computed with 40 digits), written as a polynomial in t.
Prints the C++ table, coefficient j of every piece in row j, and the worst
relative error of the double polynomial (Horner) over 400 points a piece.

Usage: python3 scripts/probit_tail_table.py   (needs python3-mpmath)
"""
import mpmath as mp

mp.mp.dps = 40
PIECES, DEGREE, WIDTH = 20, 11, mp.mpf(1) / 2


def tail(u):
    u = mp.mpf(u)
    mills = mp.sqrt(mp.pi / 2) * mp.erfc(u / mp.sqrt(2)) * mp.exp(u * u / 2)
    return 1 / mills - u


def monomial(f, a, b, n):
    N = n + 1
    nodes = [mp.cos(mp.pi * (k + mp.mpf(1) / 2) / N) for k in range(N)]
    vals = [f((a + b) / 2 + (b - a) / 2 * t) for t in nodes]
    cheb = [2 * mp.fsum(vals[k] * mp.cos(mp.pi * j * (k + mp.mpf(1) / 2) / N) for k in range(N)) / N
            for j in range(N)]
    cheb[0] /= 2
    T = [[mp.mpf(1)], [mp.mpf(0), mp.mpf(1)]]
    for j in range(2, N):
        new = [mp.mpf(0)] * (j + 1)
        for i, v in enumerate(T[-1]):
            new[i + 1] += 2 * v
        for i, v in enumerate(T[-2]):
            new[i] -= v
        T.append(new)
    out = [mp.mpf(0)] * N
    for j in range(N):
        for i, v in enumerate(T[j]):
            out[i] += cheb[j] * v
    return out


rows = [[] for _ in range(DEGREE + 1)]
worst = mp.mpf(0)
for k in range(PIECES):
    a, b = k * WIDTH, (k + 1) * WIDTH
    coef = [float(v) for v in monomial(tail, a, b, DEGREE)]
    for j, v in enumerate(coef):
        rows[j].append(v)
    for i in range(400):
        u = float(a) + 0.5 * i / 399
        t = 4.0 * u - (2 * k + 1)
        p = 0.0
        for v in reversed(coef):
            p = p * t + v
        worst = max(worst, abs((mp.mpf(p) - tail(u)) / tail(u)))
print("// worst relative error %.3g (%.2f units of 2^-53)" % (worst, worst * 2**53))
print("constexpr double kTailTable[%d][%d] = {" % (DEGREE + 1, PIECES))
for row in rows:
    print("    {" + ", ".join(v.hex() for v in row) + "},")
print("};")
