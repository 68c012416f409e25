# Lattice plots in lme4's layouts: what each panel holds, read back from
# the trellis objects.

skip_if_not_installed("lme4")
skip_if_not_installed("lattice")

# lattice measures labels on the current device: a null one, so that the
# tests write no Rplots.pdf
grDevices::pdf(NULL)
null_device <- grDevices::dev.cur()
withr::defer(grDevices::dev.off(null_device), testthat::teardown_env())

test_that("plot(fit) is the Pearson residuals against the fitted values, as lme4's", {
  pair <- eco_pair("cbpp")
  p <- plot(pair$vm)
  ref <- plot(pair$ref)
  expect_s3_class(p, "trellis")
  expect_equal(p$panel.args[[1L]]$x, unname(fitted(pair$vm)))
  expect_equal(p$panel.args[[1L]]$y, unname(residuals(pair$vm, type = "pearson")))
  expect_lt(max(abs(p$panel.args[[1L]]$y - unname(ref$panel.args[[1L]]$y))), 2e-3)
  by_period <- plot(pair$vm, resid(., type = "deviance") ~ fitted(.) | period)
  expect_length(by_period$panel.args, nlevels(pair$data$period))
})

test_that("dotplot of ranef: one order of the groups in every panel, condVar intervals", {
  pair <- eco_pair("counts")
  re <- ranef(pair$vm, condVar = TRUE)
  p <- lattice::dotplot(re)
  ref <- lattice::dotplot(lme4::ranef(pair$ref, condVar = TRUE))
  expect_named(p, "g")
  g <- p$g
  expect_length(g$panel.args, 2L)
  # the groups run in the order of the intercept modes, the same in both panels
  lev <- levels(g$panel.args[[1L]]$y)
  expect_identical(lev, rownames(re$g)[order(re$g[["(Intercept)"]])])
  expect_identical(levels(g$panel.args[[2L]]$y), lev)
  expect_identical(lev, levels(ref$g$panel.args[[1L]]$y))
  d <- as.data.frame(re)
  lo <- g$panel.args.common$lo
  expect_equal(lo, d$condval - qnorm(0.975) * d$condsd)
})

test_that("qqmath of ranef: each effect's modes against normal quantiles", {
  re <- ranef(eco_pair("cbpp")$vm, condVar = TRUE)
  p <- lattice::qqmath(re)$herd
  a <- p$panel.args[[1L]]
  expect_equal(a$x, sort(re$herd[["(Intercept)"]]))
  expect_equal(a$y, qnorm(ppoints(nrow(re$herd))))
})

test_that("a profile as a data frame and as lattice zeta plots", {
  fit <- eco_pair("cbpp")$vm
  pr <- profile(fit, which = c("sd_(Intercept)|herd", "period2"))
  d <- as.data.frame(pr)
  expect_named(d, c(".zeta", ".par", ".focal"))
  expect_identical(levels(d$.par), c("sd_(Intercept)|herd", "period2"))
  at0 <- d[abs(d$.zeta) < 1e-8, ]
  expect_equal(at0$.focal, unname(c(attr(VarCorr(fit)$herd, "stddev"), fixef(fit)["period2"])),
               tolerance = 1e-6)
  p <- lattice::xyplot(pr)
  expect_s3_class(p, "trellis")
  expect_length(p$panel.args, 2L)
})
