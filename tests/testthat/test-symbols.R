# The shared object R loads exports the API and nothing else: the host finds
# every entry point by name, and internal symbols stay hidden so that they
# cannot clash with those of other loaded libraries.

api_symbols <- c("eps", "iniz", "matprod", "trasp", "getRt", all_entries)

test_that("the installed library exports exactly the API", {
  so <- system.file("libs", "velmoran.so", package = "velmoran")
  expect_true(nzchar(so))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm from binutils is not installed")
  lines <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  expect_setequal(sub(".* ", "", lines), api_symbols)
})

test_that("R finds every entry point by its name", {
  for (name in api_symbols) expect_true(is.loaded(name, PACKAGE = "velmoran"), label = name)
  expect_false(is.loaded("require_clusters", PACKAGE = "velmoran"))
})
