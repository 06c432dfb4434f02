"""The geometric-progression build-up form, written out independently of the module."""
import math

IRON_GP_1MEV = (1.841, 1.25, -0.048, 19.49, 0.014)      # ANS-6.4.3 exposure, iron, 1 MeV


def gp_k(coefficients, x):
    _, c, a, xk, d = coefficients
    return c * x ** a + d * (math.tanh(x / xk - 2) - math.tanh(-2)) / (1 - math.tanh(-2))


def gp_formula(coefficients, x):
    """The standard's B(x) as printed in the file header (0 < x <= 40), with B(0) = 1. The form
    has no value for K < 0 (interpolated coefficients of molybdenum and tin reach it at 40 mfp);
    there K counts as 0, B = b, as the module documents."""
    if x == 0:
        return 1.0
    b = coefficients[0]
    k = max(gp_k(coefficients, x), 0.0)
    return 1 + (b - 1) * x if k == 1 else 1 + (b - 1) * (k ** x - 1) / (k - 1)
