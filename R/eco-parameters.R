# parameters::model_parameters(): the table parameters gives for a glmer
# fit, built from the fit's own estimates. The random part has the sds and
# the correlation (`SD (Intercept)`, `Cor (Intercept~x)`) with Wald
# intervals on the log-sd and Fisher-z scales, or with group_level = TRUE
# the conditional modes of every group with intervals from their
# conditional variances.

#' @exportS3Method parameters::model_parameters
model_parameters.vm_fit <- function(model, ci = 0.95, effects = c("all", "fixed", "random"),
                                    group_level = FALSE, exponentiate = FALSE,
                                    verbose = TRUE, ...) {
  effects <- match.arg(effects)
  z <- stats::qnorm((1 + ci) / 2)
  rows <- list()
  if (effects %in% c("all", "fixed")) {
    f <- fixed_effect_rows(model)
    est <- f$estimate
    lo <- est - z * f$std.error
    hi <- est + z * f$std.error
    se <- f$std.error
    if (isTRUE(exponentiate)) {
      est <- exp(est)
      se <- se * est
      lo <- exp(lo)
      hi <- exp(hi)
    }
    rows$fixed <- data.frame(Parameter = f$term, Coefficient = est, SE = se, CI = ci,
                             CI_low = lo, CI_high = hi, z = f$statistic, df_error = Inf,
                             p = f$p.value, Effects = "fixed", Group = "",
                             stringsAsFactors = FALSE)
  }
  if (effects %in% c("all", "random") && isTRUE(group_level)) {
    d <- as.data.frame(ranef(model, condVar = TRUE))
    rows$random <- data.frame(Parameter = as.character(d$term), Level = as.character(d$grp),
                              Coefficient = d$condval, SE = d$condsd, CI = ci,
                              CI_low = d$condval - z * d$condsd,
                              CI_high = d$condval + z * d$condsd,
                              Effects = "random", Group = d$grpvar, stringsAsFactors = FALSE)
  } else if (effects %in% c("all", "random")) {
    r <- random_part_rows(model)
    # parameters lists the intercepts' sds of every group, the other sds,
    # then the correlations
    key <- ifelse(startsWith(r$term, "sd__"), ifelse(r$var1 %in% "(Intercept)", 0, 1), 2)
    r <- r[order(key), , drop = FALSE]
    wald <- stats::confint(model, level = ci, method = "Wald")
    # parameters' labels: SD (Intercept), SD (x), Cor (Intercept~x)
    bare <- function(v) sub("^\\((Intercept)\\)$", "\\1", v)
    label <- ifelse(startsWith(r$term, "sd__"), paste0("SD (", bare(r$var1), ")"),
                    paste0("Cor (", bare(r$var1), "~", bare(r$var2), ")"))
    label[r$group == "Residual"] <- "SD (Observations)"
    rows$random <- data.frame(Parameter = label, Coefficient = r$estimate, SE = NA_real_,
                              CI = ci, CI_low = unname(wald[r$ci_name, 1L]),
                              CI_high = unname(wald[r$ci_name, 2L]), z = NA_real_,
                              df_error = NA_real_, p = NA_real_, Effects = "random",
                              Group = r$group, stringsAsFactors = FALSE)
  }
  cols <- unique(unlist(lapply(rows, names)))
  out <- do.call(rbind, lapply(rows, function(t) {
    for (cn in setdiff(cols, names(t))) t[[cn]] <- NA
    t[cols]
  }))
  rownames(out) <- NULL
  fam <- stats::family(model)
  attr(out, "ci") <- ci
  attr(out, "pretty_names") <- stats::setNames(out$Parameter, out$Parameter)
  attr(out, "ci_method") <- "Wald"
  attr(out, "df_method") <- "Wald"
  attr(out, "exponentiate") <- exponentiate
  attr(out, "mixed_model") <- TRUE
  attr(out, "linear_model") <- FALSE
  attr(out, "n_obs") <- stats::nobs(model)
  attr(out, "model_class") <- class(model)
  attr(out, "test_statistic") <- "z-statistic"
  attr(out, "ran_pars") <- !isTRUE(group_level)
  attr(out, "log_link") <- fam$link %in% c("log", "logit")
  attr(out, "coefficient_name") <- switch(fam$link, logit = "Log-Odds", log = "Log-Mean",
                                          "Coefficient")
  attr(out, "model_formula") <- deparse1l(fixed_part_formula(model))
  attr(out, "object_name") <- deparse1l(substitute(model))
  attr(out, "digits") <- 2
  attr(out, "ci_digits") <- 2
  attr(out, "p_digits") <- 3
  attr(out, "footer_digits") <- 3
  attr(out, "verbose") <- verbose
  class(out) <- c("parameters_model", "see_parameters_model", "data.frame")
  out
}

#' @exportS3Method parameters::model_parameters
model_parameters.vm_crossed <- model_parameters.vm_fit
