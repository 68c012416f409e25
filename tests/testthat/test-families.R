# The family objects: one per registry family, found by its name, and the
# response checks that name the response column, the rule and the row.

test_that("every registry family has a family object of the same name", {
  for (name in velmoran:::family_names()) {
    fam <- velmoran:::family_object(name)
    expect_s3_class(fam, "vm_family")
    expect_identical(fam$name, name)
  }
  expect_error(velmoran:::family_object("gamma"), "model is \"gamma\" but must be one of")
})

test_that("family = and link = resolve to the family objects", {
  cases <- list(list("binomial", NULL, "logit"), list(binomial("probit"), NULL, "probit"),
                list(poisson, NULL, "poisson"), list("nbinom2", NULL, "negbin"),
                list("binomial", "probit", "probit"))
  for (cs in cases)
    expect_identical(velmoran:::resolve_family(cs[[1]], cs[[2]])$name, cs[[3]])
  expect_error(velmoran:::resolve_family("poisson", "identity"),
               "link is \"identity\" but the poisson family takes \"log\"")
})

test_that("response checks name the response column, the rule and the first bad row", {
  d <- data.frame(g = factor(rep(1:3, each = 4)), x = seq_len(12))
  d$count <- c(1, 2, 3, 4, 2.5, 1, 0, 0, 1, 2, 3, 4)
  d$neg <- c(1, 2, -1, 4, 2, 1, 0, 0, 1, 2, 3, 4)
  d$bin <- c(0, 1, 1, 0, 2, 1, 0, 0, 1, 1, 0, 1)
  d$s <- c(1, 2, 1.5, 0, 1, 1, 0, 0, 1, 1, 0, 1)
  d$f <- rep(2, 12)
  d$prop <- c(0.5, 1.2, rep(0.5, 10))
  d$n <- rep(2, 12)
  cases <- list(
    list(count ~ x + (1 | g), "poisson", NULL,
         "in the response count the counts must be whole numbers not below 0; row 5 has 2.5"),
    list(neg ~ x + (1 | g), "negbin", NULL,
         "in the response neg the counts must be whole numbers not below 0; row 3 has -1"),
    list(bin ~ x + (1 | g), "binomial", NULL,
         "the binomial response bin must be .*; row 5 has 2"),
    list(cbind(s, f) ~ x + (1 | g), "binomial", NULL,
         "in the response cbind\\(s, f\\) the successes .* whole numbers.*row 3 has 1.5"),
    list(prop ~ x + (1 | g), "binomial", quote(n),
         "the proportion response prop must lie in \\[0, 1\\]; row 2 has 1.2"))
  for (cs in cases) {
    call <- if (is.null(cs[[3]])) quote(vm_glmm(cs[[1]], data = d, family = cs[[2]]))
            else quote(vm_glmm(cs[[1]], data = d, family = cs[[2]], weights = n))
    expect_error(eval(call), cs[[4]], label = deparse(cs[[1]]))
  }
})

test_that("a new family object is found by its registry name alone", {
  # A family constructor named after a registry entry is all the front end
  # needs: here a copy of the Poisson family under the negative binomial's
  # name stands in for a new family, and resolve_family() finds it.
  ns <- asNamespace("velmoran")
  old <- get("family_negbin", envir = ns)
  on.exit({
    unlockBinding("family_negbin", ns)
    assign("family_negbin", old, envir = ns)
    lockBinding("family_negbin", ns)
  })
  unlockBinding("family_negbin", ns)
  assign("family_negbin", function() {
    f <- velmoran:::family_poisson()
    f$name <- "negbin"
    f$family <- "dummy"
    f$aliases <- "dummy"
    f
  }, envir = ns)
  expect_identical(velmoran:::resolve_family("dummy", NULL)$family, "dummy")
})
