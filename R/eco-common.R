# What the methods for other packages' generics share: the parts of the
# model formula and the tables of the random part, read through the fit's
# own methods (formula, VarCorr, ranef, fixef, vcov) so that they follow
# the fit object wherever it changes.

# The fixed part of the model formula: the caller's formula without its
# random-effect term, response kept.
fixed_part_formula <- function(fit) {
  f <- stats::formula(fit)
  rhs <- drop_bars(f[[3L]])
  if (is.null(rhs)) rhs <- 1
  stats::as.formula(call("~", f[[2L]], rhs), env = environment(f))
}

# The random-effect terms as a one-sided formula, `~ 1 | herd` for one,
# `~ (1 | id) + (1 | item)` for several.
random_term_formula <- function(fit) {
  f <- stats::formula(fit)
  bars <- find_bars(f[[3L]])
  rhs <- if (length(bars) == 1L) bars[[1L]]
         else Reduce(function(a, b) call("+", a, b), lapply(bars, function(b) call("(", b)))
  stats::as.formula(call("~", rhs), env = environment(f))
}

# update() of a fit, its call evaluated where the caller's formula was
# made (where its data are found), not in the frame of the method that
# asks for the refit.
update_in_formula_env <- function(fit, ...) {
  call <- stats::update(fit, ..., evaluate = FALSE)
  env <- environment(stats::formula(fit))
  if (is.null(env)) env <- globalenv()
  eval(call, env)
}

grouping_name <- function(fit) names(VarCorr(fit))[1L]

# The grouping factors of every term, once each (a factor's second term,
# g.1 in VarCorr, is the factor g).
grouping_names <- function(fit) {
  if (inherits(fit, "vm_crossed")) return(unique(vapply(fit$re, `[[`, "", "group_name")))
  if (inherits(fit, "vm_nested_fit")) return(names(VarCorr(fit)))
  grouping_name(fit)
}

# The random part as lme4 labels it for broom.mixed and parameters: one
# row per sd and correlation, term `sd__(Intercept)` or
# `cor__(Intercept).x`, with its estimate and the row of confint() (sd_x|g,
# cor_x.y|g) that holds its Wald interval. The residual sd of a two-part
# fit is the row `sd__Observation` of the group `Residual`, as lme4 has it
# for a gaussian model. Every term of the fit has its block of rows.
random_part_rows <- function(fit) {
  vc <- VarCorr(fit)
  rows <- do.call(rbind, lapply(names(vc), function(g) {
    S <- vc[[g]]
    sd <- attr(S, "stddev")
    nm <- names(sd)
    rows <- data.frame(group = g, term = paste0("sd__", nm), estimate = unname(sd),
                       ci_name = paste0("sd_", nm, "|", g), var1 = nm, var2 = NA_character_,
                       stringsAsFactors = FALSE)
    # lme4's order: each effect's sd, the correlations of an effect with the
    # ones before it after the first sd (sd__(Intercept), cor__(Intercept).x,
    # sd__x); a block of uncorrelated effects has none
    if (length(sd) == 2L && isTRUE(attr(vc, "correlated")) &&
        attr(S, "correlation")[2L, 1L] != 0)
      rows <- rbind(rows[1L, ], data.frame(
        group = g, term = paste0("cor__", nm[1L], ".", nm[2L]),
        estimate = attr(S, "correlation")[2L, 1L],
        ci_name = paste0("cor_", nm[2L], ".", nm[1L], "|", g), var1 = nm[1L], var2 = nm[2L],
        stringsAsFactors = FALSE), rows[2L, ])
    rows
  }))
  if (isTRUE(attr(vc, "useSc")))
    rows <- rbind(rows, data.frame(group = "Residual", term = "sd__Observation",
                                   estimate = attr(vc, "sc"), ci_name = "sigma",
                                   var1 = NA_character_, var2 = NA_character_,
                                   stringsAsFactors = FALSE))
  rows
}

# The fixed-effects table: estimate, standard error, z and its two-sided p.
fixed_effect_rows <- function(fit) {
  est <- fixef(fit)
  se <- sqrt(diag(vcov(fit)))
  z <- est / se
  data.frame(term = names(est), estimate = unname(est), std.error = unname(se),
             statistic = unname(z), p.value = unname(2 * stats::pnorm(-abs(z))),
             stringsAsFactors = FALSE)
}

# A data frame as a tibble when tibble is installed (the packages whose
# generics return tibbles all bring it), otherwise as it is.
as_tibble_if <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

# `...` of a method for another package's generic: arguments that package
# passes by convention are listed in `accepted` and pass; any other stops
# with an error naming it, as check_dots() does.
check_dots_except <- function(method, accepted, ...) {
  dots <- list(...)
  if (!length(dots)) return(invisible(NULL))
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  bad <- !(nzchar(nm) & nm %in% accepted)
  if (!any(bad)) return(invisible(NULL))
  lab <- ifelse(nzchar(nm[bad]), paste0("`", nm[bad], "`"), "an unnamed argument")
  stop("velmoran: ", method, "() does not take ",
       if (sum(bad) == 1L) "the argument " else "the arguments ",
       paste(lab, collapse = ", "), call. = FALSE)
}

#' @export
coef.summary.vm_fit <- function(object, ...) {
  check_dots("coef", ...)
  object$fixed
}

#' @export
terms.vm_crossed <- function(x, fixed.only = TRUE, random.only = FALSE, ...)
  terms.vm_fit(x, fixed.only = fixed.only, random.only = random.only, ...)

#' @export
terms.vm_fit <- function(x, fixed.only = TRUE, random.only = FALSE, ...) {
  check_dots("terms", ...)
  if (isTRUE(random.only)) return(stats::terms(random_term_formula(x)))
  if (!isTRUE(fixed.only))
    stop("velmoran: terms() gives the terms of the fixed part (fixed.only = TRUE) or of ",
         "the random-effect term (random.only = TRUE)", call. = FALSE)
  stats::terms(fixed_part_formula(x))
}

#' Information criteria and term deletion
#'
#' \code{extractAIC} gives the number of free parameters and the AIC (with
#' penalty \code{k}, as \code{AIC(fit, k = k)}), so that \code{stats::drop1}
#' and \code{step} work on fits: \code{drop1(fit, test = "Chisq")} refits
#' the model without each fixed-effect term and gives likelihood-ratio tests.
#'
#' @param fit a fit from \code{\link{vm_glmm}}.
#' @param scale not used (the generic's dispersion for linear models): any
#'   value other than 0 stops with an error.
#' @param k the penalty per parameter.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return \code{c(edf, AIC)}.
#' @name extractAIC.vm_fit
#' @importFrom stats extractAIC
#' @export
extractAIC.vm_fit <- function(fit, scale = 0, k = 2, ...) {
  check_dots("extractAIC", ...)
  if (!identical(scale, 0) && !identical(scale, 0L))
    stop("velmoran: extractAIC() takes no scale: a likelihood fit has no dispersion to fix",
         call. = FALSE)
  ll <- logLik(fit)
  edf <- attr(ll, "df")
  c(edf, -2 * as.numeric(ll) + k * edf)
}
