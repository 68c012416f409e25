# Intervals and simulations of nested fits beyond two levels of intercepts
# (class vm_nested_levels). The library's par holds, after the fixed
# effects, each level's packed lower-triangular factor, the bottom level
# first, then the family's extras; the intervals are on the scale the user
# reads: each level's sds (log) and correlations (Fisher's z), the extras
# (log), the fixed effects as they are. confint() and profile() of
# vm_nested_fit take this scale, its Wald errors and problem from here.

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
  # NULL where a level's correlations do not form a positive definite
  # matrix (for three effects not every set of values in (-1, 1) does)
  phi_to_par <- function(phi) {
    at <- p
    re <- vector("list", length(per_level))
    for (i in seq_along(per_level)) {
      l <- per_level[[i]]
      v <- phi[at + seq_len(n_packed(l$q))]
      F <- factor_of_sd_z(exp(v[l$sd]), v[!l$sd])
      if (is.null(F)) return(NULL)
      re[[i]] <- factor_pack(F)
      at <- at + n_packed(l$q)
    }
    e <- phi[at + seq_along(ex)]
    c(phi[seq_len(p)], unlist(re), ifelse(ex_log, e, exp(e)))
  }
  # d par / d phi: block diagonal, one block per level
  jacobian <- function(phi) {
    J <- diag(1, n)
    at <- p
    for (l in per_level) {
      k <- at + seq_len(n_packed(l$q))
      v <- phi[k]
      J[k, k] <- factor_jacobian(exp(v[l$sd]), v[!l$sd], TRUE)
      at <- at + n_packed(l$q)
    }
    e <- at + seq_along(ex)
    J[cbind(e, e)] <- ifelse(ex_log, 1, exp(phi[e]))
    J
  }
  # sds from 1e-8 (the fit without that effect), |cor| up to tanh(10),
  # each extra up to its family's limit
  lower <- ifelse(kinds == "sd", log(1e-8), ifelse(kinds == "cor", -10, -Inf))
  upper <- ifelse(kinds == "cor", 10, Inf)
  i_ex <- n - length(ex) + seq_along(ex)
  upper[i_ex] <- vapply(seq_along(ex), function(e)
    if (ex_log[e]) ex[[e]]$upper else log(ex[[e]]$upper), 0)
  limit_lo <- ifelse(kinds == "sd", 0, ifelse(kinds == "cor", -1, NA_real_))
  limit_hi <- ifelse(kinds == "cor", 1, NA_real_)
  limit_lo[i_ex] <- vapply(ex, function(e) e$limits[1L], 0)
  limit_hi[i_ex] <- vapply(ex, function(e) e$limits[2L], 0)
  list(names = nm, kinds = kinds, n = n, p = p, random = random, order = c(random, seq_len(p)),
       par_to_phi = par_to_phi, phi_to_par = phi_to_par, jacobian = jacobian, natural = natural,
       lower = lower, upper = upper, limit_lo = limit_lo, limit_hi = limit_hi)
}

# The estimate on that scale and its standard errors by the delta method.
nested_levels_wald <- function(fit, ns = nested_levels_scale(fit)) {
  d <- delta_method(fit$theta, fit$vcov_theta, ns$par_to_phi, ns$n)
  list(phi = stats::setNames(d$phi, ns$names), se = stats::setNames(d$se, ns$names))
}

# phi = par_to_phi(theta) (n values) and its standard errors from V, the
# covariance of theta, by the delta method; the derivatives of phi in theta
# by central differences. Entries of V that are NA (parameters held known)
# count as 0; `unknown` marks the theta that are.
delta_method <- function(theta, V, par_to_phi, n) {
  th <- unname(theta)
  J <- vapply(seq_along(th), function(j) {
    h <- 1e-6 * max(1, abs(th[j]))
    e <- replace(numeric(length(th)), j, h)
    (par_to_phi(th + e) - par_to_phi(th - e)) / (2 * h)
  }, numeric(n))
  unknown <- is.na(diag(V))
  V[is.na(V)] <- 0
  list(phi = par_to_phi(th), se = sqrt(pmax(diag(J %*% V %*% t(J)), 0)), J = J, V = V,
       unknown = unknown)
}

# The problem the library evaluates, rebuilt from the fit's rows (kept in
# the caller's order) in the nested order the fit used, at its points.
nested_levels_problem <- function(fit) {
  lv <- fit$nested$levels
  ids <- lapply(lv, function(v) factor(v$re$levels[v$index], levels = v$re$levels))
  lay <- nested_tree_layout(ids)
  o <- lay$ord
  prob <- nested_problem(fit$kind, fit$X[o, , drop = FALSE],
                         if (is.integer(fit$y)) fit$y[o] else as.double(fit$y[o]),
                         if (!is.null(fit$trials)) as.integer(fit$trials[o]),
                         if (!is.null(fit$offset)) as.double(fit$offset[o]), lay, 1L,
                         Z = lapply(fit$Z, function(z) if (!is.null(z)) z[o, , drop = FALSE]))
  nested_at_points(prob, unname(fit$points))
}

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
