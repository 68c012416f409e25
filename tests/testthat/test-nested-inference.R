# Wald intervals, simulations and likelihood ratios of nested fits with
# effects on columns or more than two levels.

# Poisson counts on occasions of pupils in classes in schools, with a slope
# of x that varies by school.
pupil_counts <- function(S = 15, C = 3, P = 3, O = 4, seed = 3) {
  set.seed(seed)
  d <- expand.grid(occ = seq_len(O), pupil = seq_len(P), class = seq_len(C), school = seq_len(S))
  d$x <- rnorm(nrow(d))
  ci <- (d$school - 1L) * C + d$class
  pi <- (ci - 1L) * P + d$pupil
  d$y <- rpois(nrow(d), exp(0.5 + (0.4 + rnorm(S, sd = 0.3)[d$school]) * d$x +
                              rnorm(S, sd = 0.6)[d$school] + rnorm(S * C, sd = 0.4)[ci] +
                              rnorm(S * C * P, sd = 0.3)[pi]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  d$pupil <- factor(d$pupil)
  d
}

# The Wald intervals of every level's sds and correlations by the delta
# method written out: sd_i = sqrt(S_ii), cor_ij = S_ij / (sd_i sd_j) of
# S = F F^T, their derivatives in the entries of F, the interval on the
# log (sd) and atanh (cor) scale mapped back.
hand_wald <- function(fit, level = 0.95) {
  z <- qnorm((1 + level) / 2)
  V <- fit$vcov_theta
  out <- NULL
  at <- fit$p
  for (v in rev(fit$nested$levels)) {
    q <- v$q
    F <- v$factor
    S <- tcrossprod(F)
    sd <- sqrt(diag(S))
    lt <- which(lower.tri(F, diag = TRUE), arr.ind = TRUE)
    cols <- at + seq_len(nrow(lt))
    dF <- function(i, j) { # d S_ij / d F_ab for the packed (a, b)
      vapply(seq_len(nrow(lt)), function(k) {
        a <- lt[k, 1L]
        b <- lt[k, 2L]
        (a == i) * F[j, b] + (a == j) * F[i, b]
      }, 0)
    }
    for (k in seq_len(nrow(lt))) {
      i <- lt[k, 1L]
      j <- lt[k, 2L]
      g <- numeric(length(fit$theta))
      if (i == j) {
        g[cols] <- dF(i, i) / (2 * sd[i])
        se <- sqrt(drop(g %*% V %*% g)) / sd[i]
        ci <- exp(log(sd[i]) + c(-1, 1) * z * se)
        nm <- paste0("sd_", v$terms[i], "|", v$name)
      } else {
        r <- S[i, j] / (sd[i] * sd[j])
        g[cols] <- dF(i, j) / (sd[i] * sd[j]) -
          r * (dF(i, i) / (2 * sd[i]^2) + dF(j, j) / (2 * sd[j]^2))
        se <- sqrt(drop(g %*% V %*% g)) / (1 - r^2)
        ci <- tanh(atanh(r) + c(-1, 1) * z * se)
        nm <- paste0("cor_", v$terms[i], ".", v$terms[j], "|", v$name)
      }
      out <- rbind(out, matrix(ci, 1L, dimnames = list(nm, NULL)))
    }
    at <- at + nrow(lt)
  }
  out
}

test_that("nested fits: Wald intervals of every level's sds and correlations", {
  d <- pupil_counts()
  cases <- list(
    list(f = y ~ x + (1 + x | school) + (1 | school:class),
         rows = c("sd_(Intercept)|school:class", "sd_(Intercept)|school",
                  "cor_x.(Intercept)|school", "sd_x|school", "(Intercept)", "x")),
    list(f = y ~ x + (1 | school/class/pupil),
         rows = c("sd_(Intercept)|pupil:(class:school)", "sd_(Intercept)|class:school",
                  "sd_(Intercept)|school", "(Intercept)", "x")),
    list(f = y ~ x + (1 | school/class),
         rows = c("sd_(Intercept)|class:school", "sd_(Intercept)|school", "(Intercept)", "x")))
  for (cs in cases) {
    fit <- vm_glmm(cs$f, data = d, family = "poisson")
    label <- deparse(cs$f)
    ci <- expect_silent(confint(fit))
    expect_identical(rownames(ci), cs$rows, label = label)
    hand <- hand_wald(fit)
    expect_equal(unname(ci[rownames(hand), ]), unname(hand), tolerance = 1e-6, label = label)
    se <- sqrt(diag(vcov(fit)))
    expect_equal(unname(ci[c("(Intercept)", "x"), ]),
                 unname(fixef(fit) + outer(se, qnorm(c(0.025, 0.975)))), label = label)
    # a choice of rows and a level keep the same intervals
    sub <- confint(fit, parm = rev(rownames(hand))[1L], level = 0.9)
    expect_equal(unname(sub[1L, ]), unname(hand_wald(fit, 0.9)[rownames(sub), ]),
                 tolerance = 1e-6, label = label)
  }
  expect_error(confint(fit, parm = "sd_x|school"), "is not a parameter of the fit")
})

test_that("nested fits with vector levels: profile intervals are those of refits", {
  d <- pupil_counts()
  cases <- list(list(random = ~ (1 + x | school) + (1 | school:class),
                     other = "cor_x.(Intercept)|school"),
                list(random = ~ (1 | school/class/pupil), other = "sd_(Intercept)|class:school"))
  for (cs in cases) {
    f <- function(fixed) stats::as.formula(paste(fixed, "+", deparse(cs$random[[2L]])))
    fit <- vm_glmm(f("y ~ x"), data = d, family = "poisson")
    ci <- confint(fit, parm = c("x", cs$other), method = "profile")
    # each end of x's interval: the fit with x's effect as an offset is
    # qnorm(0.975)^2 / 2 below the maximum
    for (b in ci["x", ]) {
      d$held <- b * d$x
      g <- vm_glmm(f("y ~ 1 + offset(held)"), data = d, family = "poisson")
      expect_equal(sqrt(2 * (fit$loglik - g$loglik)), qnorm(0.975), tolerance = 1e-4,
                   label = cs$other)
    }
    # the estimate: a Wald interval of no width
    est <- confint(fit, parm = cs$other, level = 1e-9)[1L, 1L]
    expect_true(ci[2L, 1L] < est && est < ci[2L, 2L], label = cs$other)
  }
})

test_that("nested fits with vector levels: simulations draw every level anew or keep its means", {
  d <- pupil_counts()
  fv <- vm_glmm(y ~ x + (1 + x | school) + (1 | school:class), data = d, family = "poisson")
  s <- simulate(fv, nsim = 200, seed = 1)
  expect_identical(dim(s), c(nrow(d), 200L))
  expect_identical(simulate(fv, nsim = 200, seed = 1), s)
  mu <- fitted(fv)
  tot <- rowsum(mu, d$school)
  kept <- rowsum(as.matrix(simulate(fv, nsim = 200, seed = 1, re.form = NULL)), d$school)
  expect_lt(max(abs((rowMeans(kept) - tot) / sqrt(tot / 200))), 4.5)
  expect_lt(mean(apply(kept, 1L, var)) / mean(tot), 1.4)
  expect_gt(mean(apply(rowsum(as.matrix(s), d$school), 1L, var)) / mean(tot), 5)
  # the slope drawn anew: the simulated school slopes of x spread as sd_x
  slope <- function(y) vapply(split(data.frame(y = y, x = d$x), d$school), function(g)
    stats::coef(stats::glm(y ~ x, family = stats::poisson, data = g))[["x"]], 0)
  sd_x <- attr(VarCorr(fv)$school, "stddev")[["x"]]
  sp <- mean(apply(s[, 1:40], 2L, function(y) stats::sd(slope(y))))
  sp_kept <- mean(apply(simulate(fv, nsim = 40, seed = 2, re.form = NULL), 2L,
                        function(y) stats::sd(slope(y))))
  expect_gt(sp^2 - sp_kept^2, 0.15 * sd_x^2)
  expect_error(simulate(fv, re.form = ~ (1 | school)), "takes NULL \\(every level\\)")

  f3 <- vm_glmm(y ~ x + (1 | school/class/pupil), data = d, family = "poisson")
  s3 <- simulate(f3, nsim = 100, seed = 1)
  tot3 <- rowsum(fitted(f3), d$school)
  expect_gt(mean(apply(rowsum(as.matrix(s3), d$school), 1L, var)) / mean(tot3), 5)
})

test_that("nested fits with vector levels: likelihood ratios against smaller nested fits", {
  d <- pupil_counts()
  fv <- vm_glmm(y ~ x + (1 + x | school) + (1 | school:class), data = d, family = "poisson")
  f2 <- vm_glmm(y ~ x + (1 | school/class), data = d, family = "poisson")
  f3 <- vm_glmm(y ~ x + (1 | school/class/pupil), data = d, family = "poisson")
  tab <- anova(f2, fv)
  expect_equal(tab$Chisq[2L], 2 * (fv$loglik - f2$loglik))
  expect_identical(tab$Df[2L], 2)
  tab <- anova(f3, f2)
  expect_identical(rownames(tab), c("f2", "f3"))
  expect_equal(tab$Chisq[2L], 2 * (f3$loglik - f2$loglik))
  expect_identical(tab$Df[2L], 1)
  one <- vm_glmm(y ~ x + (1 + x | school), data = d, family = "poisson")
  tab <- anova(one, fv)
  expect_equal(tab$Chisq[2L], 2 * (fv$loglik - one$loglik))
  expect_identical(tab$Df[2L], 1)
  expect_error(anova(f3, fv), "random effects .* of the smaller model are not in the larger one")
})
