# Lattice graphics of a fit, in lme4's layouts: residuals against fitted
# values, caterpillar (dotplot) and normal quantile (qqmath) plots of the
# conditional modes with their intervals, and the profile zeta plots. The
# base-graphics plot() methods of ranef and profile stay as they are.

#' Diagnostic and random-effect plots with lattice
#'
#' \code{plot(fit)} draws the Pearson residuals (conditional on the modes)
#' against the fitted means, as lme4's \code{plot} of a \code{glmer} fit,
#' with a reference line at 0; \code{form} chooses other quantities, with
#' \code{.} standing for the fit and the model frame's variables at hand,
#' e.g. \code{resid(., type = "deviance") ~ fitted(.) | period}. Without
#' lattice it draws the same with base graphics.
#'
#' \code{lattice::dotplot(ranef(fit, condVar = TRUE))} gives a caterpillar
#' plot per grouping factor: one panel per effect, the groups in the order
#' of the first effect's modes in every panel, with intervals of
#' \code{level} from the conditional variances.
#' \code{lattice::qqmath(ranef(fit))} plots the modes of each effect
#' against standard normal quantiles, with the same intervals. Both return
#' a list with one trellis object per grouping factor, as lme4 does.
#'
#' \code{lattice::xyplot(profile(fit))} draws zeta against each profiled
#' parameter (one panel each, free scales) with horizontal lines at the
#' \code{levels}; \code{as.data.frame} of a profile gives lme4's long form,
#' \code{.zeta}, \code{.par} and \code{.focal}.
#'
#' @param x a fit, a \code{"ranef.vm"} object or a \code{"vm_profile"}.
#' @param data not used (the generic's argument).
#' @param form a formula \code{y ~ x} or \code{y ~ x | g}.
#' @param abline a horizontal reference line (\code{NULL} for none).
#' @param level level of the intervals.
#' @param levels for the profile: confidence levels marked.
#' @param absVal plot \eqn{|\zeta|}.
#' @param row.names,optional as in the generic; not used.
#' @param ... further arguments to lattice (or to \code{plot}).
#' @name vm_fit-lattice
NULL

#' @rdname vm_fit-lattice
#' @export
plot.vm_fit <- function(x, form = resid(., type = "pearson") ~ fitted(.), abline = 0, ...) {
  if (!inherits(form, "formula") || length(form) != 3L)
    stop("velmoran: form must be a two-sided formula such as resid(.) ~ fitted(.)",
         call. = FALSE)
  env <- list2env(c(as.list(stats::model.frame(x)), list(. = x)),
                  parent = environment(form))
  assign("resid", stats::residuals, envir = env)
  rhs <- form[[3L]]
  cond <- NULL
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    cond <- rhs[[3L]]
    rhs <- rhs[[2L]]
  }
  d <- data.frame(.y = eval(form[[2L]], env), .x = eval(rhs, env))
  ylab <- deparse1l(form[[2L]])
  xlab <- deparse1l(rhs)
  if (requireNamespace("lattice", quietly = TRUE)) {
    if (!is.null(cond)) d$.g <- eval(cond, env)
    f <- if (is.null(cond)) .y ~ .x else .y ~ .x | .g
    return(lattice::xyplot(f, data = d, xlab = xlab, ylab = ylab,
                           panel = function(...) {
                             if (!is.null(abline)) lattice::panel.abline(h = abline, lty = 2)
                             lattice::panel.xyplot(...)
                           }, ...))
  }
  graphics::plot(d$.x, d$.y, xlab = xlab, ylab = ylab, ...)
  if (!is.null(abline)) graphics::abline(h = abline, lty = 2)
  invisible(x)
}

# The long form of the modes with interval ends, the levels of every
# term's grp ordered by the first term's modes.
ranef_intervals <- function(x, level) {
  level <- check_level(level)
  d <- as.data.frame.ranef.vm(x)
  if (anyNA(d$condsd))
    stop("velmoran: the intervals need the conditional variances: ranef(fit, condVar = TRUE)",
         call. = FALSE)
  z <- stats::qnorm((1 + level) / 2)
  d$lo <- d$condval - z * d$condsd
  d$hi <- d$condval + z * d$condsd
  d
}

# Panel ranges that hold the intervals, not only the modes.
interval_prepanel <- function(x, y, lo, hi, subscripts, ...) {
  list(xlim = range(x, lo[subscripts], hi[subscripts], finite = TRUE))
}

#' @rdname vm_fit-lattice
#' @exportS3Method lattice::dotplot
dotplot.ranef.vm <- function(x, data, level = 0.95, ...) {
  d <- ranef_intervals(x, level)
  out <- lapply(split(d, d$grpvar), function(s) {
    first <- s[s$term == levels(s$term)[1L], ]
    s$grp <- factor(as.character(s$grp), levels = as.character(first$grp[order(first$condval)]))
    lattice::dotplot(grp ~ condval | term, data = s, lo = s$lo, hi = s$hi,
                     scales = list(x = list(relation = "free")), prepanel = interval_prepanel,
                     main = s$grpvar[1L],
                     layout = c(nlevels(droplevels(s$term)), 1L), xlab = NULL,
                     ylab = s$grpvar[1L],
                     panel = function(x, y, lo, hi, subscripts, ...) {
                       lattice::panel.abline(v = 0, col = "grey60", lty = 2)
                       lattice::panel.segments(lo[subscripts], as.numeric(y),
                                               hi[subscripts], as.numeric(y))
                       lattice::panel.xyplot(x, y, pch = 16, ...)
                     }, ...)
  })
  out
}

#' @rdname vm_fit-lattice
#' @exportS3Method lattice::qqmath
qqmath.ranef.vm <- function(x, data, level = 0.95, ...) {
  d <- ranef_intervals(x, level)
  out <- lapply(split(d, d$grpvar), function(s) {
    parts <- lapply(split(s, s$term), function(t) {
      t <- t[order(t$condval), ]
      t$q <- stats::qnorm(stats::ppoints(nrow(t)))
      t
    })
    s <- do.call(rbind, parts[vapply(parts, nrow, 0L) > 0L])
    lattice::xyplot(q ~ condval | term, data = s, lo = s$lo, hi = s$hi,
                    scales = list(x = list(relation = "free")), prepanel = interval_prepanel,
                    main = s$grpvar[1L],
                    layout = c(nlevels(droplevels(s$term)), 1L), xlab = NULL,
                    ylab = "Standard normal quantiles",
                    panel = function(x, y, lo, hi, subscripts, ...) {
                      lattice::panel.abline(v = 0, col = "grey60", lty = 2)
                      lattice::panel.segments(lo[subscripts], y, hi[subscripts], y)
                      lattice::panel.xyplot(x, y, pch = 16, ...)
                    }, ...)
  })
  out
}

#' @rdname vm_fit-lattice
#' @export
as.data.frame.vm_profile <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots("as.data.frame", ...)
  nm <- names(x$profiles)
  out <- do.call(rbind, lapply(nm, function(n) {
    d <- x$profiles[[n]]
    data.frame(.zeta = d$zeta, .par = n, .focal = d$value, stringsAsFactors = FALSE)
  }))
  out$.par <- factor(out$.par, levels = nm)
  rownames(out) <- NULL
  out
}

#' @rdname vm_fit-lattice
#' @exportS3Method lattice::xyplot
xyplot.vm_profile <- function(x, data, levels = c(0.5, 0.8, 0.9, 0.95, 0.99), absVal = FALSE,
                              ...) {
  d <- as.data.frame.vm_profile(x)
  d <- d[is.finite(d$.zeta), ]
  d <- d[order(d$.par, d$.focal), ]
  if (absVal) d$.zeta <- abs(d$.zeta)
  zq <- stats::qnorm((1 + levels[stats::qnorm((1 + levels) / 2) <= x$zmax]) / 2)
  lattice::xyplot(.zeta ~ .focal | .par, data = d, type = c("p", "l"),
                  scales = list(x = list(relation = "free")),
                  xlab = NULL, ylab = if (absVal) expression("|" * zeta * "|") else expression(zeta),
                  panel = function(...) {
                    lattice::panel.abline(h = if (absVal) zq else c(-zq, zq), lty = 3,
                                          col = "grey50")
                    lattice::panel.xyplot(...)
                  }, ...)
}
