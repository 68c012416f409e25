# broom.mixed's tidy(), glance() and augment() for fits, with the columns
# and term names it gives for glmer fits. The generics are those of the
# generics package, which broom and broom.mixed re-export; the methods are
# registered when it is loaded.

#' Tidy summaries of a fit for broom.mixed
#'
#' \code{tidy} gives one row per parameter with broom.mixed's columns
#' (\code{effect}, \code{group}, \code{term}, \code{estimate},
#' \code{std.error}, \code{statistic}, \code{p.value}, and with
#' \code{conf.int = TRUE} \code{conf.low}, \code{conf.high}):
#' \code{effects = "fixed"} the fixed effects with z statistics;
#' \code{"ran_pars"} the random-effect standard deviations and correlation,
#' named \code{sd__(Intercept)}, \code{cor__(Intercept).x} (with
#' \code{scales = "vcov"} variances and covariance, \code{var__},
#' \code{cov__}); \code{"ran_vals"} the conditional modes of every group
#' (\code{level}) with their conditional standard deviations;
#' \code{"ran_coefs"} the per-group coefficients of \code{coef()}.
#' Intervals for the random part come from \code{confint()} with
#' \code{conf.method} \code{"Wald"} (on the log-sd and Fisher-z scales),
#' \code{"profile"} or \code{"boot"}; for the fixed effects from the same
#' method. \code{glance} gives \code{nobs}, \code{sigma}, \code{logLik},
#' \code{AIC}, \code{BIC}, \code{deviance} (\code{-2 logLik}) and
#' \code{df.residual}. \code{augment} adds to the model frame (or to
#' \code{newdata}) the linear predictor \code{.fitted} with the random
#' effects at their modes, the fixed part \code{.fixed}, the mean
#' \code{.mu} and, for the fitted rows, the deviance residuals \code{.resid}.
#'
#' @param x a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param effects any of \code{"fixed"}, \code{"ran_pars"},
#'   \code{"ran_vals"}, \code{"ran_coefs"}.
#' @param scales for \code{"ran_pars"}: \code{"sdcor"} (default) or
#'   \code{"vcov"}.
#' @param exponentiate exponentiate the fixed effects and their intervals
#'   (standard errors by the delta method).
#' @param conf.int,conf.level,conf.method intervals, their level and method.
#' @param data,newdata for \code{augment}: the rows to augment.
#' @param ... arguments broom.mixed passes by convention (\code{ran_prefix},
#'   \code{ddf.method}, \code{debug}, \code{nsim}, \code{seed}, \code{cluster}
#'   for \code{conf.method = "boot"}); any other stops with an error naming it.
#' @return A tibble (a data frame when tibble is not installed).
#' @name vm_fit-broom
NULL

#' @rdname vm_fit-broom
#' @exportS3Method generics::tidy
tidy.vm_fit <- function(x, effects = c("ran_pars", "fixed"), scales = NULL,
                        exponentiate = FALSE, conf.int = FALSE, conf.level = 0.95,
                        conf.method = "Wald", ...) {
  check_dots_except("tidy", c("ran_prefix", "ddf.method", "debug", "profile", "nsim", "seed",
                              "cluster"), ...)
  known <- c("fixed", "ran_pars", "ran_vals", "ran_coefs")
  if (!is.character(effects) || !all(effects %in% known))
    stop("velmoran: effects is ", value_text(effects), " but must hold ",
         paste0("\"", known, "\"", collapse = ", "), call. = FALSE)
  if (!is.null(scales) && !all(scales %in% c("sdcor", "vcov")))
    stop("velmoran: scales is ", value_text(scales), " but must be \"sdcor\" or \"vcov\"",
         call. = FALSE)
  if (!conf.method %in% c("Wald", "profile", "boot"))
    stop("velmoran: conf.method is ", value_text(conf.method), " but must be \"Wald\", ",
         "\"profile\" or \"boot\"", call. = FALSE)
  ci <- if (isTRUE(conf.int) && any(c("fixed", "ran_pars") %in% effects))
          tidy_confint(x, conf.level, conf.method, ...)
  out <- list()
  if ("fixed" %in% effects) {
    f <- fixed_effect_rows(x)
    tab <- data.frame(effect = "fixed", group = NA_character_, f, stringsAsFactors = FALSE)
    if (isTRUE(conf.int)) {
      tab$conf.low <- ci[tab$term, 1L]
      tab$conf.high <- ci[tab$term, 2L]
    }
    if (isTRUE(exponentiate)) {
      tab$estimate <- exp(tab$estimate)
      tab$std.error <- tab$std.error * tab$estimate
      if (isTRUE(conf.int)) {
        tab$conf.low <- exp(tab$conf.low)
        tab$conf.high <- exp(tab$conf.high)
      }
    }
    out$fixed <- tab
  }
  if ("ran_pars" %in% effects) {
    r <- random_part_rows(x)
    vcov_scale <- identical(scales, "vcov")
    est <- r$estimate
    lo <- hi <- rep(NA_real_, nrow(r))
    if (isTRUE(conf.int)) {
      lo <- ci[r$ci_name, 1L]
      hi <- ci[r$ci_name, 2L]
    }
    if (vcov_scale) {
      vc <- as.data.frame(VarCorr(x))
      key <- paste(vc$grp, vc$var1, vc$var2)
      rkey <- paste(r$group, r$var1, r$var2)
      est <- vc$vcov[match(rkey, key)]
      sdrow <- startsWith(r$term, "sd__")
      r$term <- sub("^sd__", "var__", sub("^cor__", "cov__", r$term))
      # a variance's interval is the square of the sd's; a covariance's has no such map
      lo <- ifelse(sdrow, lo^2, NA_real_)
      hi <- ifelse(sdrow, hi^2, NA_real_)
    }
    tab <- data.frame(effect = "ran_pars", group = r$group, term = r$term, estimate = est,
                      std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
                      stringsAsFactors = FALSE)
    if (isTRUE(conf.int)) {
      tab$conf.low <- unname(lo)
      tab$conf.high <- unname(hi)
    }
    out$ran_pars <- tab
  }
  if ("ran_vals" %in% effects) {
    d <- as.data.frame(ranef(x, condVar = TRUE))
    tab <- data.frame(effect = "ran_vals", group = d$grpvar, level = as.character(d$grp),
                      term = as.character(d$term), estimate = d$condval,
                      std.error = d$condsd, stringsAsFactors = FALSE)
    if (isTRUE(conf.int)) {
      z <- stats::qnorm((1 + conf.level) / 2)
      tab$conf.low <- tab$estimate - z * tab$std.error
      tab$conf.high <- tab$estimate + z * tab$std.error
    }
    out$ran_vals <- tab
  }
  if ("ran_coefs" %in% effects) {
    if (inherits(x, "vm_crossed"))
      stop("velmoran: effects = \"ran_coefs\" is not available for a fit of several ",
           "grouping factors: each factor's coefficients would omit the others' effects",
           call. = FALSE)
    cf <- coef(x)
    tab <- do.call(rbind, lapply(names(cf), function(g) {
      m <- cf[[g]]
      data.frame(effect = "ran_coefs", group = g, level = rep(rownames(m), times = ncol(m)),
                 term = rep(names(m), each = nrow(m)), estimate = unlist(m, use.names = FALSE),
                 stringsAsFactors = FALSE)
    }))
    out$ran_coefs <- tab
  }
  # broom.mixed's order: the fixed effects first, then the random parts
  out <- out[intersect(c("fixed", "ran_pars", "ran_vals", "ran_coefs"), names(out))]
  cols <- unique(unlist(lapply(out, names)))
  out <- lapply(out, function(t) {
    for (cn in setdiff(cols, names(t))) t[[cn]] <- if (cn %in% c("level")) NA_character_
                                                   else NA_real_
    t[cols]
  })
  as_tibble_if(do.call(rbind, out))
}

# The intervals of every parameter, rows named as confint() names them.
tidy_confint <- function(x, level, method, ...) {
  dots <- list(...)
  if (method == "boot") {
    args <- c(list(x, level = level, method = "boot"),
              dots[intersect(names(dots), c("nsim", "seed", "cluster"))])
    if (inherits(x, c("vm_crossed", "vm_nested_fit")))
      stop("velmoran: conf.method = \"boot\" is not available for a fit of several ",
           "random-effect terms; \"Wald\" and \"profile\" are", call. = FALSE)
    return(do.call(confint.vm_fit, args))
  }
  stats::confint(x, level = level, method = method)
}

#' @rdname vm_fit-broom
#' @exportS3Method generics::tidy
tidy.vm_crossed <- tidy.vm_fit

#' @rdname vm_fit-broom
#' @exportS3Method generics::glance
glance.vm_fit <- function(x, ...) {
  check_dots("glance", ...)
  ll <- logLik(x)
  as_tibble_if(data.frame(nobs = stats::nobs(x), sigma = stats::sigma(x),
                          logLik = as.numeric(ll), AIC = stats::AIC(x), BIC = stats::BIC(x),
                          deviance = stats::deviance(x), df.residual = stats::df.residual(x)))
}

#' @rdname vm_fit-broom
#' @exportS3Method generics::glance
glance.vm_crossed <- glance.vm_fit

#' @rdname vm_fit-broom
#' @exportS3Method generics::augment
augment.vm_fit <- function(x, data = stats::model.frame(x), newdata = NULL, ...) {
  check_dots_except("augment", c("type.predict", "type.residuals", "se_fit"), ...)
  if (!is.null(newdata)) {
    out <- newdata
    out$.fitted <- unname(stats::predict(x, newdata = newdata, allow.new.levels = TRUE))
    out$.fixed <- unname(stats::predict(x, newdata = newdata, re.form = NA))
    out$.mu <- stats::family(x)$linkinv(out$.fitted)
    return(as_tibble_if(out))
  }
  out <- data
  out$.fitted <- unname(stats::predict(x))
  out$.resid <- unname(stats::residuals(x, type = "deviance"))
  out$.fixed <- unname(stats::predict(x, re.form = NA))
  out$.mu <- unname(stats::fitted(x))
  as_tibble_if(out)
}

#' @rdname vm_fit-broom
#' @exportS3Method generics::augment
augment.vm_crossed <- augment.vm_fit
