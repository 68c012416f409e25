# Family objects of the zero-inflated counts: the Poisson or negative
# binomial count family, and with chance pi = plogis(Z2 gamma) a structural
# zero (the library's src/families/zero_inflated.h; gamma follows the fixed
# effects in par). A fit of either is asked for as the count family with
# zi = ~ z; `zero_part` names the count family's zero-inflated form.

zero_inflated_family <- function(count) {
  f <- count
  f$name <- paste0("zi", count$name)
  f$aliases <- f$name
  f$describe <- paste0("zero-inflated ", count$describe, "; zero part logit link")
  f$fixed_rules <- integer(0)
  f$fixed_suffix <- NULL
  # Inside the same model with a random intercept in the zero part (at sd 0).
  f$nested_in <- paste0(f$name, "_re")
  f$group_start <- NULL
  f$inflated <- TRUE
  f$constant_response <- function(y, trials) {
    if (all(y == 0L)) return(list(text = "every count is 0", infinite = TRUE))
    NULL
  }
  # Mean and variance of the response at count mean mu and zero chance pz:
  # (1 - pz) m and (1 - pz) (v + pz m^2), m and v the mean and variance of
  # the count part (the count family's, or the truncated one's for a
  # hurdle model).
  part_mean <- if (isTRUE(count$truncated)) count$mean_of else function(mu, extra) mu
  part_variance <- if (isTRUE(count$truncated)) count$variance_of else count$variance
  f$conditional_mean <- part_mean
  f$response_mean <- function(mu, pz, extra) (1 - pz) * part_mean(mu, extra)
  f$response_variance <- function(mu, pz, extra)
    (1 - pz) * (part_variance(mu, extra) + pz * part_mean(mu, extra)^2)
  f$draw_inflated <- function(n, mu, pz, extra)
    ifelse(stats::runif(n) < pz, 0L, count$draw(n, mu, NULL, extra))
  f$truncated <- NULL
  f
}

family_zipoisson <- function() zero_inflated_family(family_poisson())

# Hurdle counts: a zero at chance pz, else a zero-truncated count; the
# response check is the count family's (zeros are the hurdle's own).
hurdle_family <- function(truncated, count, name) {
  f <- zero_inflated_family(truncated)
  f$response <- count$response
  f$name <- name
  f$nested_in <- paste0(name, "_re")
  f$family <- name
  f$aliases <- name
  f$describe <- paste0("hurdle: ", truncated$describe, "; zero part logit link")
  f
}
family_hurdle_poisson <- function()
  hurdle_family(family_truncpoisson(), family_poisson(), "hurdle_poisson")
family_hurdle_negbin <- function()
  hurdle_family(family_truncnegbin(), family_negbin(), "hurdle_negbin")
family_zinegbin <- function() zero_inflated_family(family_negbin())

# The same families with a random intercept in the zero part, zi = ~ x + (1 | g):
# the library integrates it jointly with the count part's effects of the same
# grouping factor, as the last of one vector of correlated effects (its
# column of Z is 0; the registry's _re forms). They are reached from zi,
# never by name.
joint_zero_family <- function(f) {
  f$name <- paste0(f$name, "_re")
  f$nested_in <- character(0)
  f$aliases <- character(0)
  f$zero_effect <- TRUE
  # The count and zero intercepts' factor entries are coupled through the
  # mixture; the quasi-Newton run from the glm start needs more than the
  # count families' cap before Newton steps on the observed information take
  # over (a hurdle fit of 1200 rows took 35 to get there).
  f$quasi_newton_iterations <- NULL
  f
}
family_zipoisson_re <- function() joint_zero_family(family_zipoisson())
family_zinegbin_re <- function() joint_zero_family(family_zinegbin())
family_hurdle_poisson_re <- function() joint_zero_family(family_hurdle_poisson())
family_hurdle_negbin_re <- function() joint_zero_family(family_hurdle_negbin())

# The name of the zero part's random intercept among the effects.
zero_effect_name <- "zi~(Intercept)"

# Whether zi holds a random intercept, (1 | g) of the count part's grouping
# factor `group_expr`; any other random term is refused, naming it.
zero_part_effect <- function(zi, group_expr) {
  bars <- find_bars(zi[[2L]])
  if (!length(bars)) return(FALSE)
  shown <- function(b) paste0("(", deparse1l(b), ")")
  if (length(bars) > 1L)
    bad_input("zi: the zero part takes one random term, (1 | ", deparse1l(group_expr),
              "), not ", paste(vapply(bars, shown, ""), collapse = " + "))
  bar <- bars[[1L]]
  lhs <- bar[[2L]]
  if (!identical(bar[[1L]], as.name("|")) || !(identical(lhs, 1) || identical(lhs, 1L)))
    bad_input("zi: the zero part takes a random intercept only, (1 | ", deparse1l(bar[[3L]]),
              "), not ", shown(bar))
  if (!identical(deparse1l(bar[[3L]]), deparse1l(group_expr)))
    bad_input("zi: the zero part's random intercept is grouped by ", deparse1l(bar[[3L]]),
              " but the count part's effects by ", deparse1l(group_expr), "; the two are ",
              "correlated effects of one grouping factor, so zi takes (1 | ",
              deparse1l(group_expr), ")")
  TRUE
}

# The model arrays with the zero part's intercept as the last random effect:
# a column of 0 in Z (it moves the zero part's predictor alone) after the
# count part's effects, which must form one correlated term.
with_zero_effect <- function(a) {
  term <- paste0("(", deparse1l(a$bar), ")")
  if (!is.null(a$re_blocks) || isTRUE(a$uncorrelated))
    bad_input("zi: the zero part's random intercept is correlated with the count part's ",
              "effects, which must then be one correlated term such as (1 | g) or ",
              "(1 + x | g), not ", if (!is.null(a$re_blocks)) paste(a$re_term_forms, collapse = " + ")
                                   else term)
  Z <- a$Z
  if (is.null(Z)) Z <- matrix(1, nrow(a$X), 1L, dimnames = list(NULL, "(Intercept)"))
  Z <- cbind(unname_rows(Z), 0)
  colnames(Z)[ncol(Z)] <- zero_effect_name
  a$Z <- Z
  a$re_names <- colnames(Z)
  a
}

# Where the zero part's intercept sits among a fit's effects, or NULL.
zero_effect_column <- function(fit) {
  at <- match(zero_effect_name, fit$re_terms)
  if (!is.na(at)) at
}

# The zero part's intercept in the rows' effects b (rows x effects), or 0.
zero_effect_b <- function(fit, b) {
  at <- zero_effect_column(fit)
  if (is.null(at)) 0 else unname(b[, at])
}

# The zero part's random intercept of each fitted row (caller's row order)
# at the conditional modes, or 0.
zero_effect_rows <- function(fit) {
  at <- zero_effect_column(fit)
  if (is.null(at)) return(0)
  unname(fit$ranef$modes[as.integer(fit$group), at])
}

# The family of a fit with zero part `zi`: the count family's zero-inflated
# form; without one, the family itself.
zero_inflated_form <- function(fam, zi) {
  if (is.null(zi)) {
    if (isTRUE(fam$inflated))
      bad_input("zi: the ", fam$name, " family needs the zero part's formula zi = ~ ...")
    return(fam)
  }
  if (isTRUE(fam$inflated)) return(fam)
  zname <- paste0("zi", fam$name)
  if (!(zname %in% family_names()))
    bad_input("zi is given but the ", fam$family, " family has no zero-inflated form; ",
              "zi = ~ ... goes with family = \"poisson\" or \"negbin\"")
  family_object(zname)
}

# The zero part's design from `zi` (a one-sided formula) over the rows of
# the model, and the start of its coefficients: the share of zeros beyond
# those the count glm's means give, as the intercept's chance.
zero_part_design <- function(zi, a, data) {
  check_zero_formula(zi)
  effect <- zero_part_effect(zi, a$group_expr)
  if (effect) {
    rhs <- drop_bars(zi[[2L]])
    zi[[2L]] <- if (is.null(rhs)) 1 else rhs
  }
  f2 <- stats::as.formula(zi, env = a$env)
  f2 <- expand_dot(f2, data)
  # The caller's rows the model kept, read where the model's own variables are.
  src <- tryCatch(stats::get_all_vars(f2, data = if (is.null(data)) a$env else data),
                  error = function(e) bad_input("zi: ", conditionMessage(e)))
  if (ncol(src) > 0L && nrow(src) != a$n_orig)
    bad_input("zi: its variables have ", nrow(src), " rows but the data have ", a$n_orig)
  src <- if (ncol(src) > 0L) src[a$keep, , drop = FALSE] else data.frame(row.names = seq_along(a$keep))
  mf2 <- stats::model.frame(f2, src, na.action = stats::na.pass, drop.unused.levels = TRUE)
  terms2 <- stats::terms(mf2)
  X2 <- stats::model.matrix(terms2, mf2)
  off2 <- stats::model.offset(mf2)
  bad <- which(!stats::complete.cases(X2) | (if (is.null(off2)) FALSE else !is.finite(off2)))
  if (length(bad))
    bad_input("zi: the zero part's variables are missing in ", first_row_text(bad[1L], a$keep))
  list(X = strip_rownames(drop_aliased(X2)), terms = terms2, effect = effect,
       offset = if (!is.null(off2) && any(off2 != 0)) as.double(off2),
       xlevels = stats::.getXlevels(terms2, mf2), contrasts = attr(X2, "contrasts"))
}

check_zero_formula <- function(zi) {
  if (!inherits(zi, "formula") || length(zi) != 2L)
    bad_input("zi must be a one-sided formula such as ~ 1 or ~ x, not ", format_value(zi))
  rest <- drop_bars(zi[[2L]])
  if (!is.null(rest) && has_bar(rest))
    bad_input("zi: the zero part takes fixed effects, offset() and a random intercept ",
              "(1 | g) added to them, not ", deparse1l(zi[[2L]]))
  invisible(zi)
}

zero_part_start <- function(X2, y, mu, offset = NULL) {
  zero_part_start_at(colnames(X2), mean(y == 0), mean(exp(-mu)),
                     if (is.null(offset)) 0 else mean(offset))
}

# From the share of zeros, the mean zero chance of the count glm and the
# zero part offset's mean.
zero_part_start_at <- function(names, zero_share, count_zero, offset_mean) {
  gamma0 <- numeric(length(names))
  at <- match("(Intercept)", names)
  if (!is.na(at)) {
    excess <- (zero_share - count_zero) / max(1 - count_zero, 1e-8)
    # The share is the chance at the offset's mean.
    gamma0[at] <- stats::qlogis(min(max(excess, 0.02), 0.9)) - offset_mean
  }
  stats::setNames(gamma0, paste0("zi~", names))
}

# The zero chance of each row of a zero-inflated fit (in the caller's row
# order), from its zero part's design X2 and offset (the fit's own by
# default).
# A zero part with a random intercept adds `u`, by default the fitted
# rows' conditional modes.
zero_prob <- function(fit, X2 = fit$X_zi, offset = fit$zi_offset, u = zero_effect_rows(fit)) {
  gamma <- fit$theta[fit$p1 + seq_len(fit$p_zi)]
  s <- drop(X2 %*% gamma) + u
  if (!is.null(offset)) s <- s + offset
  unname(stats::plogis(s))
}

is_inflated <- function(fit) !is.null(fit$p_zi)

# The zero part's design and offset (or NULL) at the rows of new data.
zero_part_rows <- function(fit, nd) {
  t2 <- stats::delete.response(fit$zi_terms)
  mf2 <- stats::model.frame(t2, nd, na.action = stats::na.pass, xlev = fit$zi_xlevels)
  X2 <- stats::model.matrix(t2, mf2, contrasts.arg = fit$zi_contrasts)
  list(X = X2[, colnames(fit$X_zi), drop = FALSE], offset = stats::model.offset(mf2))
}

# Response and Pearson residuals at the response means `mu` ((1 - pi)
# times the count mean), the latter scaled by the response's sd; the
# mixture has no deviance residuals of its own.
inflated_residuals <- function(fit, mu, type) {
  if (type == "deviance")
    stop("velmoran: type is \"deviance\" but a zero-inflated fit has response and ",
         "Pearson residuals only", call. = FALSE)
  r <- fit$y - mu
  if (type == "response") return(r)
  pz <- zero_prob(fit)
  count_mu <- unname(inverse_link(fit, fixed_predictor(fit) + re_part(fit)))
  if (!is.null(fit$prior_weights)) r <- r * sqrt(fit$prior_weights)
  r / sqrt(fit_fam(fit)$response_variance(count_mu, pz, fit_extra(fit)))
}

# ---- Zero-truncated counts ---------------------------------------------------

# Counts of at least 1 from the Poisson or negative binomial family: the
# density over 1 - f(0) (src/families/zero_truncated.h), the positive part
# of a hurdle model. The mean of the response is mu / (1 - f(0)), its
# variance the count's second moment over 1 - f(0) less that mean squared;
# draws take the count's quantile function above f(0).
zero_truncated_family <- function(count, aliases, zero_mass, quantile) {
  f <- count
  f$name <- paste0("trunc", count$name)
  f$family <- paste0("truncated_", count$name)
  f$aliases <- c(f$name, aliases)
  f$describe <- paste0("zero-truncated ", count$describe)
  f$fixed_rules <- integer(0)
  f$fixed_suffix <- NULL
  f$nested_in <- character(0)
  f$group_start <- NULL
  f$truncated <- TRUE
  f$response <- function(y, keep = NULL, weights = NULL, what = "the response") {
    r <- count$response(y, keep, weights, what)
    bad <- which(r$y < 1L)
    if (length(bad))
      bad_input("formula: the response ", what, " of a zero-truncated model must be a count ",
                "of at least 1 but is ", r$y[bad[1L]], " in row ",
                if (is.null(keep)) bad[1L] else keep[bad[1L]])
    r
  }
  f$constant_response <- function(y, trials) {
    if (all(y == 1L)) return(list(text = "every count is 1", infinite = TRUE))
    NULL
  }
  f$mean_of <- function(mu, extra) mu / (1 - zero_mass(mu, extra))
  f$variance_of <- function(mu, extra) {
    m <- mu / (1 - zero_mass(mu, extra))
    (count$variance(mu, extra) + mu^2) / (1 - zero_mass(mu, extra)) - m^2
  }
  f$draw <- function(n, mu, trials, extra)
    as.integer(quantile(stats::runif(n, zero_mass(mu, extra), 1), mu, extra))
  f
}

family_truncpoisson <- function()
  zero_truncated_family(family_poisson(), "truncated_poisson",
                        function(mu, extra) exp(-mu),
                        function(u, mu, extra) stats::qpois(u, mu))

family_truncnegbin <- function() {
  f <- zero_truncated_family(
    family_negbin(), c("truncated_negbin", "truncated_nbinom2"),
    function(mu, extra) stats::dnbinom(0, size = extra[[1L]], mu = mu),
    function(u, mu, extra) stats::qnbinom(u, size = extra[[1L]], mu = mu))
  f
}

is_truncated <- function(fit) isTRUE(fit_fam(fit)$truncated)

# Response and Pearson residuals of a zero-truncated fit at the response
# means `mu`; the truncated family has no deviance residuals of its own.
truncated_residuals <- function(fit, mu, type) {
  if (type == "deviance")
    stop("velmoran: type is \"deviance\" but a zero-truncated fit has response and ",
         "Pearson residuals only", call. = FALSE)
  r <- fit$y - mu
  if (type == "response") return(r)
  count_mu <- unname(inverse_link(fit, fixed_predictor(fit) + re_part(fit)))
  if (!is.null(fit$prior_weights)) r <- r * sqrt(fit$prior_weights)
  r / sqrt(fit_fam(fit)$variance_of(count_mu, fit_extra(fit)))
}
