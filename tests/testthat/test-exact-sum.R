# The exact sums reached through .Call: R's NA survives as NA (not a plain
# NaN), the special values combine as IEEE summation gives in any order, and
# the finite part is exact, whatever happens in between.

test_that("exact sums keep NA, combine infinities and are exact in between", {
  s <- velmoran:::exact_sum
  cases <- list(
    list(x = c(1, NA, NaN), want = NA_real_),
    list(x = c(NaN, 2, NA), want = NA_real_),
    list(x = c(Inf, 1, -Inf), want = NaN),
    list(x = c(-Inf, 1e308, 1e308), want = -Inf),
    list(x = c(1e308, 1e308, -1e308), want = 1e308),
    list(x = c(1, 2^-53, 2^-1074), want = 1 + 2^-52),
    list(x = c(0.1, 0.2, -0.3), want = 2^-55), # the exact remainder; in order 2^-54
    list(x = numeric(0), want = 0)
  )
  for (cs in cases) {
    got <- c(s(cs$x), s(rev(cs$x)))
    label <- paste(format(cs$x), collapse = " ")
    if (is.na(cs$want) && !is.nan(cs$want)) {
      expect_true(all(is.na(got) & !is.nan(got)), label = label)
    } else {
      expect_identical(got, rep(cs$want, 2L), label = label)
    }
  }
  expect_identical(1 / s(c(-0, -0)), -Inf)
  expect_identical(s(matrix(c(1, 2, 3, NA), 2L)), c(3, NA))
})
