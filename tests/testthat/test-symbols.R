# The shared object R loads exports the API and nothing else: the host finds
# every entry point by name, and internal symbols stay hidden so that they
# cannot clash with those of other loaded libraries. R itself reaches the
# routines through their registration only.

agq_entries <- "agq_eval"
api_symbols <- c("eps", "iniz", "matprod", "trasp", "getRt", all_entries, agq_entries,
                 "R_init_velmoran", "R_unload_velmoran")

test_that("the installed library exports exactly the API", {
  so <- system.file("libs", "velmoran.so", package = "velmoran")
  expect_true(nzchar(so))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm from binutils is not installed")
  lines <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  expect_setequal(sub(".* ", "", lines), api_symbols)
})

test_that("R finds the registered routines by name, and nothing else", {
  routines <- getDLLRegisteredRoutines("velmoran")
  # R_unload_velmoran: R finds the unload hook only among registered routines.
  expect_setequal(names(routines$.C), c(all_entries, agq_entries, "R_unload_velmoran"))
  expect_setequal(names(routines$.Call),
                  c("velmoran_prepare", "velmoran_evaluate", "velmoran_reset", "velmoran_modes",
                    "velmoran_live", "vm_ordered_sum", "velmoran_families", "velmoran_grid",
                    "velmoran_release", "vm_exact_partial", "vm_exact_combine",
                    "vm_exact_round", "velmoran_family_terms", "velmoran_evaluate_levels",
                    "velmoran_choose_levels", "velmoran_sparse_inverse_products"))
  for (name in c(all_entries, agq_entries))
    expect_true(is.loaded(name, PACKAGE = "velmoran"), label = name)
  # Dynamic lookup is off: exported helpers that are not .C routines, and
  # internal functions, are out of reach of .C.
  for (name in c("iniz", "matprod", "require_clusters"))
    expect_false(is.loaded(name, PACKAGE = "velmoran"), label = name)
})

test_that("registration refuses calls with the wrong number or types of arguments", {
  expect_error(.C("lik_GH1", 1, PACKAGE = "velmoran"),
               "Incorrect number of arguments (1), expecting 13 for 'lik_GH1'", fixed = TRUE)
  expect_error(.C("agq_eval", 1, PACKAGE = "velmoran"),
               "Incorrect number of arguments (1), expecting 27 for 'agq_eval'", fixed = TRUE)
  # A number where agq_eval reads the family's name.
  args <- c(list(1, 1L), rep(list(0), 25))
  expect_error(do.call(.C, c(list("agq_eval"), args, list(PACKAGE = "velmoran"))),
               "wrong type for argument 1 in call to agq_eval", fixed = TRUE)
  expect_error(.Call("velmoran_reset", PACKAGE = "velmoran"),
               "Incorrect number of arguments (0), expecting 1 for 'velmoran_reset'", fixed = TRUE)
})
