# Intervals and simulations of nested fits beyond two levels of intercepts
# (class vm_nested_levels). The library's par holds, after the fixed
# effects, each level's packed lower-triangular factor, the bottom level
# first, then the family's extras; the intervals are on the scale the user
# reads: each level's sds (log) and correlations (Fisher's z), the extras
# (log), the fixed effects as they are.

# The scale of these fits: names as lme4's confint() gives them, in
# VarCorr's order (bottom level first), par_to_phi() from the library's
# par and natural() back from phi.
nested_levels_scale <- function(fit) {
  p <- fit$p
  ex <- nested_family(fit)$extras
  ex_log <- vapply(ex, `[[`, NA, "par_log")
  lv <- rev(fit$nested$levels)
  per_level <- lapply(lv, function(v) {
    rc <- packed_rc(v$q)
    sd <- rc[, "row"] == rc[, "col"]
    list(q = v$q, sd = sd,
         names = unname(ifelse(sd, paste0("sd_", v$terms[rc[, "row"]], "|", v$name),
                               paste0("cor_", v$terms[rc[, "row"]], ".",
                                      v$terms[rc[, "col"]], "|", v$name))))
  })
  rkinds <- unlist(lapply(per_level, function(l) ifelse(l$sd, "sd", "cor")))
  ex_names <- vapply(ex, `[[`, "", "natural")
  nm <- c(names(fit$theta)[fit$fixef_idx], unlist(lapply(per_level, `[[`, "names")), ex_names)
  kinds <- c(rep("fixed", p), rkinds, ex_names)
  n <- length(nm)
  random <- p + seq_len(n - p)
  par_to_phi <- function(par) {
    at <- p
    re <- unlist(lapply(per_level, function(l) {
      k <- n_packed(l$q)
      sc <- sd_corr_of_factor(factor_unpack(par[at + seq_len(k)], l$q))
      at <<- at + k
      # |cor| within 1e-15 of 1 is 1 for every purpose; atanh stays finite.
      rho <- pmax(-1 + 1e-15, pmin(1 - 1e-15, sc$corr[lower.tri(sc$corr)]))
      v <- numeric(k)
      v[l$sd] <- log(sc$sd)
      v[!l$sd] <- atanh(rho)
      v
    }))
    e <- par[at + seq_along(ex)]
    c(par[seq_len(p)], re, ifelse(ex_log, e, log(e)))
  }
  natural <- function(phi) {
    v <- phi
    pos <- kinds != "fixed" & kinds != "cor"
    v[pos] <- exp(phi[pos])
    v[kinds == "cor"] <- tanh(phi[kinds == "cor"])
    v
  }
  list(names = nm, kinds = kinds, n = n, p = p, random = random, order = c(random, seq_len(p)),
       par_to_phi = par_to_phi, natural = natural)
}

# The estimate on that scale and its standard errors by the delta method,
# the derivatives of phi in par by central differences.
nested_levels_wald <- function(fit, ns = nested_levels_scale(fit)) {
  th <- unname(fit$theta)
  phi <- ns$par_to_phi(th)
  J <- vapply(seq_along(th), function(j) {
    h <- 1e-6 * max(1, abs(th[j]))
    e <- replace(numeric(length(th)), j, h)
    (ns$par_to_phi(th + e) - ns$par_to_phi(th - e)) / (2 * h)
  }, numeric(ns$n))
  V <- fit$vcov_theta
  V[is.na(V)] <- 0
  se <- sqrt(pmax(diag(J %*% V %*% t(J)), 0))
  list(phi = stats::setNames(phi, ns$names), se = stats::setNames(se, ns$names))
}

# The profiles of vm_nested_fit rebuild a problem of two levels and hold
# the sds on a diagonal scale; these fits' factors with correlations, and
# their further levels, are not on it.
refuse_levels_profile <- function() {
  bad_input("method is \"profile\" but profiles of nested fits are available for two levels ",
            "of intercepts only; this fit has effects on columns or more levels, and takes ",
            "method = \"Wald\"")
}

#' @export
confint.vm_nested_levels <- function(object, parm, level = 0.95, method = c("Wald", "profile"),
                                     ...) {
  check_dots("confint", ...)
  level <- check_level(level)
  if (check_ci_method(method) == "profile") refuse_levels_profile()
  ns <- nested_levels_scale(object)
  scale_confint(ns, if (missing(parm)) NULL else parm, level, "Wald",
                wald = function() nested_levels_wald(object, ns), profiler = NULL)
}

#' @export
profile.vm_nested_levels <- function(fitted, ...) refuse_levels_profile()

#' @export
simulate.vm_nested_levels <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  check_dots("simulate", ...)
  check_nsim(nsim)
  keep <- !no_effects_form(re.form)
  fam <- nested_family(object)
  extra <- nested_extra(object)
  eta0 <- nested_levels_eta(object, NA)
  n <- length(eta0)
  lv <- object$nested$levels
  # each group's effects N(0, F F^T) as F times standard normals, drawn
  # level by level from the top
  draw_level <- function(l) {
    v <- lv[[l]]
    b <- matrix(stats::rnorm(v$ngroups * v$q), v$ngroups, v$q) %*% t(v$factor)
    b <- b[v$index, , drop = FALSE]
    Z <- object$Z[[l]]
    if (is.null(Z)) b[, 1L] else rowSums(Z * b)
  }
  sims <- with_simulation_seed(seed, lapply(seq_len(nsim), function(i) {
    eta <- if (keep) nested_levels_eta(object, NULL)
           else eta0 + Reduce(`+`, lapply(seq_along(lv), draw_level))
    nested_sim_response(object, fam, fam$draw(n, fam$linkinv(eta), object$trials, extra))
  }))
  out <- data.frame(row.names = seq_len(n))
  for (i in seq_len(nsim)) out[[paste0("sim_", i)]] <- sims$value[[i]]
  attr(out, "seed") <- sims$seed
  out
}
