# The vectorised terms' path: chosen at load from VELMORAN_SIMD or the
# processor, switchable for tests; a bad request is named in a warning.

in_child <- function(value, code) {
  lib <- dirname(system.file(package = "velmoran"))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(sprintf(".libPaths(c('%s', .libPaths())); %s", lib, code))),
                 env = sprintf("VELMORAN_SIMD=%s", value), stdout = TRUE, stderr = TRUE)
  paste(out, collapse = "\n")
}

test_that("VELMORAN_SIMD picks the path at load and a bad value is named", {
  expect_match(in_child("scalar", "cat(velmoran:::simd_path())"), "scalar")
  out <- in_child("avx9", "suppressWarnings(library(velmoran)); cat(velmoran:::simd_path())")
  expect_match(out, "baseline|avx2|avx512")
  expect_match(in_child("avx9", "library(velmoran)"), "VELMORAN_SIMD = \"avx9\" names no path")
})

test_that("the path switches and refuses names that are no path", {
  start <- velmoran:::simd_path()
  on.exit(velmoran:::simd_path(start))
  expect_identical(velmoran:::simd_path("scalar"), "scalar")
  expect_error(velmoran:::simd_path("sse9"), "not \"sse9\"")
  expect_error(velmoran:::simd_path(3), "'path' must be NULL or one string, not 3")
  expect_identical(velmoran:::simd_path(), "scalar")
})
