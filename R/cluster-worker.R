# The worker side of a fit over a cluster: the shards a worker holds and the
# calls the master makes on them.

# Prepared shards of the fits this worker takes part in, by fit id and
# shard ("id/shard").
worker_table <- new.env(parent = emptyenv())

# Run on a worker: evaluate expr, turning an error into a value the master
# recognises, with the worker's own message.
worker_guard <- function(expr) {
  tryCatch(expr, error = function(e)
    structure(list(message = conditionMessage(e)), class = "velmoran_worker_error"))
}

worker_get <- function(id) {
  w <- worker_table[[id]]
  if (is.null(w))
    stop("this worker holds no shard for fit ", id,
         " (was the worker restarted, or the fit's workers released?)", call. = FALSE)
  w
}

worker_prepare <- function(id, model, dims, arrays, nodes, weights) worker_guard({
  prob <- do.call(vm_problem, c(list(model, dims = dims), arrays))
  worker_table[[id]] <- list(prob = prob, arrays = arrays, nodes = nodes, weights = weights)
  list(K = prob$K, npar = prob$npar)
})

# The exact partial sums of the shard's log-likelihoods and scores (what
# the master needs for the totals), as the library forms them, and with
# `values` the per-group values and effects as well.
worker_evaluate <- function(id, par, re, warm, nodes, weights, values = FALSE) worker_guard({
  w <- worker_get(id)
  if (is.null(nodes) && is.null(w$levels)) nodes <- w$nodes
  if (is.null(weights)) weights <- w$weights
  r <- if (is.null(nodes) && !is.null(w$levels))
    evaluate_partial(w$prob, par, levels = w$levels, values = values, re = re, warm = warm)
  else evaluate_partial(w$prob, par, nodes, weights, values = values, re = re, warm = warm)
  out <- list(partial = r$partial, K = w$prob$K, newton = r$newton)
  if (values) out <- c(out, r[c("cluster_loglik", "cluster_score", "modes", "condvar")])
  out
})

# vm_evaluate() at the rule (nodes, weights), or at the rungs `levels` of
# the problem's ladder, with the totals also as exact partial sums (raw,
# 288 bytes for the log-likelihood and each gradient component).
evaluate_partial <- function(prob, par, nodes = NULL, weights = NULL, levels = NULL,
                             values = FALSE, re = FALSE, warm = TRUE) {
  rules <- if (!is.null(levels)) ladder_of(prob$dims)
  if (is.null(levels)) {
    if (is.matrix(nodes)) storage.mode(nodes) <- "double" else nodes <- as.double(nodes)
    weights <- as.double(weights)
  }
  .Call("velmoran_evaluate_partial", prob$ptr, as.double(par), nodes, weights, rules, levels,
        isTRUE(values), isTRUE(re), isTRUE(warm), PACKAGE = "velmoran")
}

worker_reset <- function(id) worker_guard({
  vm_reset(worker_get(id)$prob)
  TRUE
})

worker_drop <- function(id) worker_guard({
  if (exists(id, envir = worker_table, inherits = FALSE)) rm(list = id, envir = worker_table)
  TRUE
})

# Every shard of the fit: those this worker prepared and those it took over.
worker_drop_fit <- function(id) worker_guard({
  keys <- ls(worker_table, all.names = TRUE)
  rm(list = keys[startsWith(keys, paste0(id, "/"))], envir = worker_table)
  TRUE
})
