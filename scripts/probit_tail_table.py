#!/usr/bin/env python3
"""Coefficients of the probit lanes' tail function (src/simd/probit_lanes.h).

c(u) = 1 / m(u) - u for u in [0, 10], m the Mills ratio Phi(-u) / phi(u):
the ratio phi / Phi at -u is u + c(u), and its curvature (u + c) c.  In
t = 4 / (4 + u), which maps [0, 10] onto [2/7, 1], c is smooth enough for
one polynomial: the Chebyshev interpolant of degree 23 at the Chebyshev
points of that interval (computed with 50 digits, truncation below 1e-17),
written as a polynomial in d = t - mid, mid the middle of the interval (in
s = d / half in [-1, 1] its coefficients sum to 0.83 in magnitude, so the
monomial form loses nothing).
Prints the C++ constants and the worst relative error of the double
evaluation (t, d and Horner in double) over 4000 points of [0, 10].

Usage: python3 scripts/probit_tail_table.py   (needs python3-mpmath)
"""
import random

import mpmath as mp

mp.mp.dps = 50
DEGREE = 23
LOW = mp.mpf(4) / 14


def tail(u):
    u = mp.mpf(u)
    mills = mp.sqrt(mp.pi / 2) * mp.erfc(u / mp.sqrt(2)) * mp.exp(u * u / 2)
    return 1 / mills - u


def in_s(s):
    t = (LOW + 1) / 2 + (1 - LOW) / 2 * s
    return tail(4 / t - 4)


N = DEGREE + 1
nodes = [mp.cos(mp.pi * (k + mp.mpf(1) / 2) / N) for k in range(N)]
vals = [in_s(x) for x in nodes]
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
mono = [mp.mpf(0)] * N
for j in range(N):
    for i, v in enumerate(T[j]):
        mono[i] += cheb[j] * v
mid = float((LOW + 1) / 2)
half = (1 - LOW) / 2
# In d = t - mid (exact for t >= mid / 2, u up to 8.4), without a division.
coef = [float(v / half**k) for k, v in enumerate(mono)]
random.seed(1)
worst = mp.mpf(0)
for i in range(4000):
    u = 10.0 * i / 1999 if i < 2000 else random.uniform(0.0, 10.0)
    t = 4.0 / (4.0 + u)
    d = t - mid
    p = 0.0
    for v in reversed(coef):
        p = p * d + v
    worst = max(worst, abs((mp.mpf(p) - tail(u)) / tail(u)))
print("// worst relative error %.3g (%.2f units of 2^-53)" % (worst, worst * 2**53))
print("constexpr double kTailMid = %s;" % mid.hex())
print("constexpr double kTailCoefficients[%d] = {" % N)
print("    " + ", ".join(v.hex() for v in coef) + "};")
