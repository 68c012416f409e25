# The front end over random data frames and formulas: whatever the columns
# hold (NA, Inf, constants, huge or tiny scales, factors, characters,
# logicals, one-row groups) and whatever the formula asks for, vm_glmm()
# either returns a fit or stops with an error that names the argument at
# fault. Anything else (a crash, an error of base R or of the library's
# internals, a warning turned error) fails. A fixed seed and a bounded number
# of cases keep the run reproducible and short.

random_column <- function(n, kind) {
  switch(kind,
         normal = rnorm(n),
         huge = rnorm(n) * 1e5,
         tiny = rnorm(n) * 1e-6,
         constant = rep(3, n),
         with_na = replace(rnorm(n), sample(n, 2), NA),
         with_inf = replace(rnorm(n), sample(n, 1), Inf),
         factor = factor(sample(letters[1:3], n, TRUE)),
         character = sample(c("u", "v"), n, TRUE),
         logical = sample(c(TRUE, FALSE), n, TRUE),
         integer = sample(0:5, n, TRUE))
}

random_response <- function(n, family) {
  switch(sample(c("fitting", "binary", "count", "negative", "fraction", "na", "constant"), 1,
                prob = c(6, 1, 1, 1, 1, 1, 1)),
         fitting = if (family == "binomial") rbinom(n, 1, 0.4) else rpois(n, 3),
         binary = rbinom(n, 1, 0.5),
         count = rpois(n, 2),
         negative = -rpois(n, 2),
         fraction = runif(n),
         na = replace(rbinom(n, 1, 0.5), 1, NA),
         constant = rep(0, n))
}

random_case <- function() {
  n <- sample(c(12, 40, 120), 1)
  kinds <- sample(c("normal", "huge", "tiny", "constant", "with_na", "with_inf", "factor",
                    "character", "logical", "integer"), 2, replace = TRUE,
                  prob = c(6, 1, 1, 1, 1, 1, 1, 1, 1, 1))
  family <- sample(c("binomial", "poisson", "negbin"), 1)
  ngroups <- sample(c(1, 3, n / 4, n), 1)
  d <- data.frame(y = random_response(n, family), a = random_column(n, kinds[1]),
                  b = random_column(n, kinds[2]), g = sample(rep_len(seq_len(ngroups), n)))
  if (runif(1) < 0.1) d$g[2] <- NA
  rhs <- sample(c("a + (1 | g)", "a + b + (1 | g)", "(1 | g)", "a + (1 + a | g)",
                  "a + (a || g)", "b + (0 + a | g)", "a * b + (1 | g)", "a + (1 | g/b)",
                  "a + (1 | g) + (1 | b)", "a", "a + (1 | nothere)", "nothere + (1 | g)",
                  "log(a) + (1 | g)"), 1)
  list(data = d, formula = stats::as.formula(paste("y ~", rhs)), family = family,
       points = sample(list(NULL, 1L, 5L, 0L), 1)[[1L]])
}

# The arguments of vm_glmm() that a message may name.
argument_names <- c("formula", "data", "family", "link", "weights", "rule", "points", "seed",
                    "start", "optimizer", "control", "na.action", "cluster", "threads")

test_that("random data frames and formulas give a fit or an error naming an argument", {
  set.seed(20261225)
  pattern <- paste0("^velmoran: (", paste(gsub(".", "\\.", argument_names, fixed = TRUE),
                                          collapse = "|"), ")\\b")
  outcomes <- character(0)
  for (i in seq_len(200)) {
    case <- random_case()
    res <- tryCatch(
      suppressMessages(suppressWarnings(
        vm_glmm(case$formula, data = case$data, family = case$family, points = case$points))),
      error = function(e) e)
    label <- paste0("case ", i, ": ", deparse1(case$formula), ", ", case$family)
    if (inherits(res, "error")) {
      expect_match(conditionMessage(res), pattern, label = label)
      outcomes <- c(outcomes, "error")
    } else {
      # terms of several grouping factors give the joint Laplace fit
      expect_true(inherits(res, c("vm_fit", "vm_crossed")), label = label)
      expect_true(is.logical(res$converged) && length(res$converged) == 1L, label = label)
      expect_true(is.finite(res$loglik) || !res$converged, label = label)
      outcomes <- c(outcomes, "fit")
    }
  }
  # Both outcomes occur: the generator reaches fits and refusals alike.
  expect_setequal(unique(outcomes), c("fit", "error"))
})
