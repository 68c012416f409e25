# Parametric bootstrap: responses simulated from the fitted model, the
# model refitted to each, a statistic of every refit.

# The fit's data with the response replaced by `newresp` (in the rows the
# fit used, in their order) and the formula reading it: the refit goes
# through the same model building, checks and starting rule as the fit.
refit_inputs <- function(fit, newresp) {
  if (!is.null(fit$remote) || inherits(fit$call$data, "vm_shards"))
    stop("velmoran: refit() needs the fit's data in this session; this fit keeps them on ",
         "the cluster's workers", call. = FALSE)
  if (!is.null(fit$call$occurrence))
    stop("velmoran: refit() of a two-part fit with a separate occurrence indicator is not ",
         "available: a new response would need a new indicator too", call. = FALSE)
  f <- stats::formula(fit)
  env <- environment(f)
  if (is.null(fit$call$data))
    stop("velmoran: refit() needs the fit's data frame; this fit took its variables from ",
         "the formula's environment", call. = FALSE)
  data <- eval(fit$call$data, env)
  rows <- rownames(stats::model.frame(fit))
  if (is.data.frame(newresp)) {
    if (ncol(newresp) != 1L)
      stop("velmoran: newresp is a data frame of ", ncol(newresp), " columns; give one ",
           "simulation (one column of simulate())", call. = FALSE)
    newresp <- newresp[[1L]]
  }
  n <- length(rows)
  if (NROW(newresp) != n)
    stop("velmoran: newresp has ", NROW(newresp), " rows but the fit used ", n,
         call. = FALSE)
  resp <- if (is.matrix(newresp)) {
    m <- matrix(NA_real_, nrow(data), ncol(newresp), dimnames = list(NULL, colnames(newresp)))
    m[match(rows, rownames(data)), ] <- newresp
    m
  } else {
    v <- newresp[rep(NA_integer_, nrow(data))]
    v[match(rows, rownames(data))] <- newresp
    v
  }
  data[[".vm_newresp"]] <- resp
  nf <- f
  nf[[2L]] <- as.name(".vm_newresp")
  list(data = data, formula = nf)
}

# The refit's call: the fit's own, on the new data, started at the fit's
# estimate. `cluster = FALSE` drops the fit's cluster (for refits that run
# on a worker themselves).
refit_call <- function(fit, inputs, cluster = TRUE) {
  cl <- fit$call
  cl$formula <- inputs$formula
  cl$data <- as.name(".vm_refit_data")
  cl$start <- fit$theta
  if (!cluster) cl$cluster <- NULL
  # the fitting function by its namespace: a worker has velmoran loaded, not attached
  fn <- sub("^velmoran:::?", "", deparse1l(cl[[1L]]))
  if (fn %in% c("vm_glmm", "vm_twopart")) cl[[1L]] <- call("::", as.name("velmoran"), as.name(fn))
  env <- new.env(parent = environment(stats::formula(fit)))
  assign(".vm_refit_data", inputs$data, envir = env)
  environment(cl$formula) <- env
  list(call = cl, env = env)
}

#' Refit a model to a new response
#'
#' The model of \code{object} fitted again to the response \code{newresp}
#' (a column of \code{simulate(object)}, or a vector or matrix of the form
#' of the fit's response, for the rows the fit used), with every other
#' setting of the fit and starting from its estimate. \code{refit} is
#' lme4's generic; \code{vm_refit} the same without lme4.
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}
#'   whose data frame is at hand.
#' @param newresp the new response.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return A fit.
#' @seealso \code{\link{vm_bootstrap}}
#' @export
vm_refit <- function(object, newresp, ...) {
  check_dots("refit", ...)
  r <- refit_call(object, refit_inputs(object, newresp))
  eval(r$call, r$env)
}

#' @rdname vm_refit
#' @exportS3Method lme4::refit
refit.vm_fit <- function(object, newresp, ...) vm_refit(object, newresp, ...)

#' Parametric bootstrap of a fit
#'
#' Draws \code{nsim} responses from the fitted model (new random effects
#' for every group, as \code{\link{simulate.vm_fit}}), refits the model to
#' each (started at the fit's estimate) and evaluates \code{FUN} on every
#' refit, as lme4's \code{bootMer}. The refits run in this process, or on
#' the workers of \code{cluster}, any cluster of the parallel package: the
#' fit and its data go to every worker once, then each refit takes only
#' its simulated response. The responses are drawn in this process, so the
#' results do not depend on the cluster.
#'
#' @param fit a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param FUN a function of a fit returning a numeric vector (by default
#'   the fixed effects).
#' @param nsim number of simulations.
#' @param seed \code{NULL} or a seed for the simulations.
#' @param cluster \code{NULL} or a cluster from the parallel package.
#' @param x,object a \code{"vm_boot"} object.
#' @param parm,level,type for \code{confint}: the statistics (names or
#'   numbers), the level and \code{"perc"}, percentile intervals.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return An object of class \code{"vm_boot"}: \code{t0}, \code{FUN} of the
#'   fit, \code{t}, an \code{nsim} x \code{length(t0)} matrix (a refit that
#'   failed gives a row of \code{NA}; their messages are in \code{errors}),
#'   and \code{nsim}.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   data(cbpp, package = "lme4")
#'   fit <- vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp)
#'   b <- vm_bootstrap(fit, nsim = 20, seed = 1)
#'   confint(b)
#' }
#' @export
vm_bootstrap <- function(fit, FUN = fixef, nsim = 100, seed = NULL, cluster = NULL, ...) {
  check_dots("vm_bootstrap", ...)
  if (!is.function(FUN)) stop("velmoran: FUN must be a function of a fit", call. = FALSE)
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    stop("velmoran: cluster is a ", class(cluster)[1L], " but must be a cluster of the ",
         "parallel package", call. = FALSE)
  t0 <- FUN(fit)
  if (!is.numeric(t0) || !length(t0))
    stop("velmoran: FUN must return a numeric vector", call. = FALSE)
  sims <- stats::simulate(fit, nsim = nsim, seed = seed)
  inputs <- refit_inputs(fit, sims[1L])
  resp <- lapply(seq_len(nsim), function(i) sims[[i]])
  res <- if (is.null(cluster)) {
    lapply(resp, function(r) boot_one(r, fit, inputs, FUN, cluster_refit = TRUE))
  } else {
    boot_on_cluster(cluster, resp, fit, inputs, FUN)
  }
  failed <- vapply(res, inherits, NA, what = "vm_boot_error")
  t <- matrix(NA_real_, nsim, length(t0), dimnames = list(NULL, names(t0)))
  for (i in which(!failed)) {
    if (length(res[[i]]) == length(t0)) t[i, ] <- res[[i]]
  }
  structure(list(t0 = t0, t = t, nsim = nsim, errors = unlist(res[failed]), seed = seed),
            class = "vm_boot")
}

# The fit, its data and FUN go to every worker once (kept in the
# workers' copy of the package's store); each task then sends one
# simulated response. velmoran is loaded on the workers, from the
# library the master loaded it from, before anything that refers to its
# namespace (FUN may be one of its functions) is sent; the worker
# functions themselves are not of the namespace, so that sending them
# sends no more than their code.
boot_on_cluster <- function(cluster, resp, fit, inputs, FUN) {
  fit$engine_setup$cluster <- NULL
  parallel::clusterCall(cluster, boot_worker_load, velmoran_lib())
  on.exit(parallel::clusterCall(cluster, boot_worker_clear))
  parallel::clusterCall(cluster, boot_worker_setup,
                        list(fit = fit, inputs = inputs, FUN = FUN))
  parallel::clusterApplyLB(cluster, resp, boot_worker_task)
}

boot_worker_load <- function(lib) {
  if (!isNamespaceLoaded("velmoran")) {
    .libPaths(unique(c(lib, .libPaths())))
    loadNamespace("velmoran", lib.loc = lib)
  }
  NULL
}
environment(boot_worker_load) <- globalenv()

boot_worker_setup <- function(job) {
  assign("job", job, envir = get("boot_store", envir = asNamespace("velmoran")))
  NULL
}
environment(boot_worker_setup) <- globalenv()

boot_worker_task <- function(resp) {
  ns <- asNamespace("velmoran")
  job <- get("job", envir = get("boot_store", envir = ns))
  get("boot_one", envir = ns)(resp, job$fit, job$inputs, job$FUN, cluster_refit = FALSE)
}
environment(boot_worker_task) <- globalenv()

boot_worker_clear <- function() {
  store <- get("boot_store", envir = asNamespace("velmoran"))
  if (exists("job", envir = store, inherits = FALSE)) rm("job", envir = store)
  NULL
}
environment(boot_worker_clear) <- globalenv()

# One refit of a bootstrap: the simulated response into the rows the fit
# used, the refit, FUN of it; warnings of the refit are muffled (a
# bootstrap's refits are judged by their spread), an error is returned.
boot_one <- function(resp, fit, inputs, FUN, cluster_refit) {
  idx <- match(rownames(stats::model.frame(fit)), rownames(inputs$data))
  col <- inputs$data[[".vm_newresp"]]
  if (is.matrix(col)) col[idx, ] <- resp else col[idx] <- resp
  inputs$data[[".vm_newresp"]] <- col
  r <- refit_call(fit, inputs, cluster = cluster_refit)
  tryCatch(withCallingHandlers(FUN(eval(r$call, r$env)),
                               warning = function(w) invokeRestart("muffleWarning")),
           error = function(e) structure(conditionMessage(e), class = "vm_boot_error"))
}

# Where a worker keeps the job of a bootstrap between its tasks.
boot_store <- new.env(parent = emptyenv())

#' @rdname vm_bootstrap
#' @export
print.vm_boot <- function(x, ...) {
  check_dots("print", ...)
  ok <- rowSums(is.na(x$t)) == 0L
  cat("Parametric bootstrap: ", x$nsim, " simulations, ", sum(ok), " refits\n", sep = "")
  tab <- cbind(original = x$t0, bias = colMeans(x$t[ok, , drop = FALSE]) - x$t0,
               std.error = apply(x$t[ok, , drop = FALSE], 2L, stats::sd))
  print(tab)
  if (length(x$errors))
    cat(length(x$errors), " refits failed; the first: ", x$errors[1L], "\n", sep = "")
  invisible(x)
}

#' @rdname vm_bootstrap
#' @export
confint.vm_boot <- function(object, parm, level = 0.95, type = "perc", ...) {
  check_dots("confint", ...)
  level <- check_level(level)
  if (!identical(type, "perc"))
    stop("velmoran: type is ", value_text(type), " but only percentile intervals ",
         "(\"perc\") are available", call. = FALSE)
  nm <- names(object$t0)
  idx <- if (missing(parm)) seq_along(nm)
         else if (is.character(parm)) match(parm, nm) else as.integer(parm)
  if (anyNA(idx) || any(idx < 1L | idx > length(nm)))
    stop("velmoran: parm is ", value_text(parm), " but must name statistics of the ",
         "bootstrap (", paste(nm, collapse = ", "), ")", call. = FALSE)
  a <- (1 - level) / 2
  ci <- t(vapply(idx, function(j) stats::quantile(object$t[, j], c(a, 1 - a), na.rm = TRUE,
                                                  names = FALSE), numeric(2L)))
  dimnames(ci) <- list(nm[idx], ci_colnames(level))
  ci
}

# The parameters confint() reports, named as it names them: the sds and
# correlation, the family parameter, then the fixed effects.
boot_parameters <- function(fit) {
  r <- random_part_rows(fit)
  fam <- stats::family(fit)
  c(stats::setNames(r$estimate, r$ci_name), if (!is.null(fam$theta)) c(size = fam$theta),
    fixef(fit))
}

# confint(method = "boot"): percentile intervals of a parametric bootstrap
# of every parameter.
confint_boot <- function(object, parm, level = 0.95, nsim = 500, seed = NULL,
                         cluster = NULL, ...) {
  check_dots("confint", ...)
  level <- check_level(level)
  b <- vm_bootstrap(object, FUN = boot_parameters, nsim = nsim, seed = seed,
                    cluster = cluster)
  ci <- confint.vm_boot(b, parm = if (missing(parm)) seq_along(b$t0) else parm,
                        level = level)
  attr(ci, "bootstrap") <- b
  ci
}
