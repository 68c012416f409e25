# Profiles of the joint Laplace log-likelihood of fits with terms of
# several grouping factors. The profiling scale is that of one-factor fits
# (see natural_scale()): the fixed effects, the log of each term's sds,
# Fisher's z of its correlations and the log of the family's parameter,
# each term's block in the packed order of its factor.

crossed_scale <- function(fit) {
  prob <- fit$problem
  p <- fit$p
  tn <- joint_term_names(fit)
  ex <- fit$fam$extras
  ne <- length(ex)
  ex_log <- vapply(ex, `[[`, NA, "par_log")
  blocks <- lapply(seq_along(prob$terms), function(j) {
    tm <- prob$terms[[j]]
    cols <- fit$re[[j]]$columns
    on_diag <- tm$free[, "row"] == tm$free[, "col"]
    list(q = tm$q, free = tm$free, on_diag = on_diag, full = !all(on_diag),
         names = ifelse(on_diag, paste0("sd_", cols[tm$free[, "row"]], "|", tn[j]),
                        paste0("cor_", cols[tm$free[, "row"]], ".", cols[tm$free[, "col"]],
                               "|", tn[j])))
  })
  sizes <- vapply(blocks, function(b) nrow(b$free), 1L)
  at <- p + c(0L, cumsum(sizes))
  k <- sum(sizes)
  i_ex <- p + k + seq_len(ne)
  nm <- c(names(fit$beta), unlist(lapply(blocks, `[[`, "names")),
          vapply(ex, `[[`, "", "natural"))
  n <- length(nm)
  kinds <- c(rep("fixed", p), unlist(lapply(blocks, function(b)
    ifelse(b$on_diag, "sd", "cor"))), vapply(ex, `[[`, "", "natural"))
  sd_z <- function(b, v) {
    z <- numeric(b$q * (b$q - 1L) / 2L)
    if (b$full) z <- v[!b$on_diag]
    list(sd = exp(v[b$on_diag]), z = z)
  }
  phi_to_par <- function(phi) {
    par <- phi
    for (j in seq_along(blocks)) {
      b <- blocks[[j]]
      if (!b$full) next
      i <- at[j] + seq_len(sizes[j])
      s <- sd_z(b, phi[i])
      F <- factor_of_sd_z(s$sd, s$z)
      if (is.null(F)) return(NULL)
      v <- F[b$free]
      v[b$on_diag] <- log(v[b$on_diag])
      par[i] <- v
    }
    par[i_ex] <- ifelse(ex_log, phi[i_ex], exp(phi[i_ex]))
    par
  }
  # d par / d phi: the identity but for the blocks of correlated terms
  # (the factor's entries in log sd and z; its diagonal held as a log) and
  # the extras the library holds as they are
  jacobian <- function(phi) {
    J <- diag(1, n)
    for (j in seq_along(blocks)) {
      b <- blocks[[j]]
      if (!b$full) next
      i <- at[j] + seq_len(sizes[j])
      s <- sd_z(b, phi[i])
      F <- factor_of_sd_z(s$sd, s$z)
      Jf <- factor_jacobian(s$sd, s$z, TRUE)
      J[i, i] <- Jf / ifelse(b$on_diag, F[b$free], 1)
    }
    J[cbind(i_ex, i_ex)] <- ifelse(ex_log, 1, exp(phi[i_ex]))
    J
  }
  par_to_phi <- function(par) {
    phi <- par
    Ts <- term_factors(prob, par[p + seq_len(k)])
    for (j in seq_along(blocks)) {
      b <- blocks[[j]]
      if (!b$full) next
      S <- tcrossprod(Ts[[j]])
      sd <- sqrt(diag(S))
      rho <- pmax(-1 + 1e-15, pmin(1 - 1e-15, (S / outer(sd, sd))[b$free]))
      phi[at[j] + seq_len(sizes[j])] <- ifelse(b$on_diag, log(sd[b$free[, "row"]]), atanh(rho))
    }
    phi[i_ex] <- ifelse(ex_log, par[i_ex], log(par[i_ex]))
    phi
  }
  positive <- kinds %in% c("sd", vapply(ex, `[[`, "", "natural"))
  natural <- function(phi) {
    v <- phi
    v[positive] <- exp(phi[positive])
    v[kinds == "cor"] <- tanh(phi[kinds == "cor"])
    v
  }
  lower <- rep(-Inf, n)
  upper <- rep(Inf, n)
  lower[kinds == "sd"] <- log(1e-8)
  lower[kinds == "cor"] <- -10
  upper[kinds == "cor"] <- 10
  upper[i_ex] <- vapply(seq_len(ne), function(e)
    if (ex_log[e]) ex[[e]]$upper else log(ex[[e]]$upper), 0)
  limit_lo <- ifelse(kinds == "sd", 0, ifelse(kinds == "cor", -1, NA_real_))
  limit_hi <- ifelse(kinds == "cor", 1, NA_real_)
  limit_lo[i_ex] <- vapply(ex, function(e) e$limits[1L], 0)
  limit_hi[i_ex] <- vapply(ex, function(e) e$limits[2L], 0)
  # the rows of confint(): the order of the Wald intervals
  order <- match(names(joint_natural(fit)$est), nm)
  list(names = nm, kinds = kinds, n = n, p = p, random = setdiff(order, seq_len(p)),
       order = order, phi_to_par = phi_to_par, par_to_phi = par_to_phi,
       jacobian = jacobian, natural = natural, lower = lower, upper = upper,
       limit_lo = limit_lo, limit_hi = limit_hi)
}

#' @rdname vm_crossed-methods
#' @param fitted a \code{"vm_crossed"} fit.
#' @param which,alphamax,maxpts,delta.cutoff,verbose as for
#'   \code{\link{profile.vm_fit}}.
#' @export
profile.vm_crossed <- function(fitted, which = NULL, alphamax = 0.01, maxpts = 20L,
                               delta.cutoff = 1 / 8, verbose = FALSE, ...) {
  check_dots("profile", ...)
  check_profile_arguments(alphamax, maxpts, delta.cutoff)
  ns <- crossed_scale(fitted)
  idx <- parm_index(which, ns)
  prob <- fitted$problem
  p <- fitted$p
  k <- fitted$npar_re
  ne <- length(fitted$fam$extras)
  last <- new.env(parent = emptyenv())
  obj <- function(phi) {
    if (!identical(phi, last$phi)) {
      par <- ns$phi_to_par(phi)
      r <- if (!is.null(par)) tryCatch(
        crossed_loglik(prob, par[seq_len(p)], par[p + seq_len(k)], par[p + k + seq_len(ne)],
                       gradient = TRUE), error = function(e) NULL)
      last$value <- if (is.null(r) || !is.finite(r$loglik))
        list(ll = -Inf, grad = rep(0, ns$n))
      else list(ll = r$loglik, grad = drop(crossprod(ns$jacobian(phi), r$gradient)))
      last$phi <- phi
    }
    last$value
  }
  # standard errors on the profiling scale by the delta method
  d <- delta_method(fitted$theta, fitted$vcov_theta, ns$par_to_phi, ns$n)
  phi <- d$phi
  V <- d$V
  se <- d$se
  se[drop((abs(d$J) > 0) %*% d$unknown) > 0] <- NA_real_
  scale <- rep(1, ns$n)
  info <- 1 / sqrt(diag(V)[seq_len(p)])
  scale[seq_len(p)] <- ifelse(is.finite(info) & info > 1, info, 1)
  profile_parameters(ns, idx, obj, phi, se, alphamax, maxpts, delta.cutoff, verbose, scale)
}
