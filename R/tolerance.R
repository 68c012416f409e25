# Integration to a tolerance: every cluster gets the fewest nodes that keep
# its share of an absolute bound on the error of the total log-likelihood.
#
# The rules form a ladder of rising order per number of effects q: the
# Gauss-Hermite rule of n = 2 to 40 nodes for q = 1 and its n^q product
# (pruned of weights below 1e-14) for more effects, up to the default points
# of the fixed-count rule for q >= 4 (the sparse grids, far smaller, stay
# 5e-3 and more off on skewed clusters whatever their level, so their
# neighbouring levels would agree on a wrong value). The library climbs the ladder for each cluster at a given
# parameter and stops at the first rung within the cluster's share
# tol / K of the rung below (see src/agq/levels.h); that difference is the
# rung's error estimate, and their sum over the clusters the estimate of
# the error of the total.
#
# The rungs are held fixed while the optimiser runs, so that it sees one
# smooth objective: chosen at the start values, confirmed at the estimate
# and, where a cluster needs a higher rung there, raised (never lowered,
# so the loop ends) and the fit run again from the estimate.

# The 1-D node counts (per coordinate for products) of the ladder for q
# effects. A cluster stops at the third rung at the earliest (levels.h), so
# at 4 nodes per coordinate: the rules of 1, 2 and 3 nodes can agree with
# each other to 1e-6 while all three miss by 2e-5 (Poisson clusters with
# large counts, whose error sits in the sixth-degree term).
ladder_counts <- function(q) {
  if (q == 1L) c(2L, 3L, 4L, 5L, 6L, 7L, 8L, 10L, 12L, 15L, 20L, 25L, 30L, 40L)
  else if (q == 2L) c(2L, 3L, 4L, 5L, 6L, 7L, 8L, 10L, 12L, 15L, 20L, 25L, 30L)
  else if (q == 3L) c(2L, 3L, 4L, 5L, 6L, 7L, 8L, 10L)
  else if (q == 4L) c(2L, 3L, 4L, 5L, 6L, 7L, 8L, 10L, 12L)
  else if (q == 5L) c(2L, 3L, 4L, 5L, 6L, 7L, 9L)
  else c(2L, 3L, 4L, 5L, 6L, 8L)
}

# The ladder's rules, each list(nodes, weights) as vm_evaluate() takes them
# (use ladder_of(), which keeps them).
rule_ladder <- function(q) {
  lapply(ladder_counts(q), function(n) {
    if (q == 1L) return(gauss_hermite(n)[c("nodes", "weights")])
    g <- .Call("velmoran_grid", as.integer(q), as.integer(n), "pruned", PACKAGE = "velmoran")
    list(nodes = g$nodes, weights = g$weights)
  })
}

# What a fit at a tolerance holds in place of a node count: the tolerance,
# the number of effects the library integrates and each cluster's rung
# (1-based, NULL until chosen).
new_rungs <- function(tol, dims, levels = NULL) {
  structure(list(tol = tol, dims = dims, levels = levels), class = "vm_rungs")
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    bad_input("tol is ", format_value(tol), " but must be a positive number")
  as.double(tol)
}

# The rule a fit uses: points = n fixes a count, otherwise the tolerance
# (for the adaptive rule, in one process, over a cluster or from shards;
# the fixed rules take a count). A tol given together with points, or with a rule
# or a cluster that cannot take it, is refused rather than ignored.
choose_rule_points <- function(points, tol, tol_given, rule, dims, K) {
  if (!is.null(points)) {
    if (tol_given) bad_input("tol and points are both given; give one: tol sets the ",
                             "accuracy, points fixes the number of nodes")
    return(check_points(points, rule, dims, K))
  }
  tol <- check_tol(tol)
  where <- if (rule != "AGQ") paste0("rule = \"", rule, "\"")
  if (is.null(where)) return(new_rungs(tol, dims))
  if (tol_given) bad_input("tol is given but ", where, " takes a fixed number of points; ",
                           "give points instead")
  check_points(NULL, rule, dims, K)
}

# vm_evaluate() with cluster i at rung levels[i] of the ladder for the
# problem's q.
evaluate_rungs <- function(prob, par, levels, cluster = FALSE, re = FALSE, warm = TRUE) {
  .Call("velmoran_evaluate_levels", prob$ptr, as.double(par), ladder_of(prob$dims), levels,
        isTRUE(cluster), isTRUE(re), isTRUE(warm), NULL, PACKAGE = "velmoran")
}

choose_rungs <- function(prob, par, share) {
  .Call("velmoran_choose_levels", prob$ptr, as.double(par), ladder_of(prob$dims), share, NULL,
        PACKAGE = "velmoran")
}

# The ladders, built once per session and q.
ladders <- new.env(parent = emptyenv())
ladder_of <- function(q) {
  key <- as.character(q)
  if (is.null(ladders[[key]])) ladders[[key]] <- rule_ladder(q)
  ladders[[key]]
}

# The engine of the adaptive rule with per-cluster rungs: eval() as
# agq_engine()'s (explicit nodes evaluate every cluster at those), plus
# choose(par) (the rungs and error estimates at par) and set_levels().
rung_engine <- function(setup, arrays, rungs) {
  prob <- do.call(vm_problem, c(list(setup$model, dims = setup$dims), arrays))
  levels <- rungs$levels
  share <- rep(rungs$tol / max(1L, prob$K), prob$K)
  list(
    eval = function(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL,
                    weights = NULL) {
      if (!is.null(nodes))
        return(vm_evaluate(prob, par, nodes, weights, cluster = cluster, re = re, warm = warm))
      if (is.null(levels)) stop("velmoran: the rungs are not chosen yet", call. = FALSE)
      evaluate_rungs(prob, par, levels, cluster = cluster, re = re, warm = warm)
    },
    choose = function(par) choose_rungs(prob, par, share),
    set_levels = function(l) {
      levels <<- as.integer(l)
      vm_reset(prob)
    },
    levels = function() levels,
    K = prob$K, npar = prob$npar, dims = setup$dims,
    reset = function() vm_reset(prob),
    close = function() invisible(NULL)
  )
}

# The same over the workers of a cluster engine: each worker chooses and
# keeps the rungs of its own groups (index[[i]], the global positions of
# worker i's groups, or consecutive runs in worker order), so the rungs, and
# with them every value, are those of one process.
rungs_over_workers <- function(eng, dims, rungs) {
  at <- if (is.null(eng$index)) split(seq_len(eng$K), rep(seq_len(eng$workers), eng$shard_sizes))
        else eng$index
  tol_share <- rungs$tol / max(1L, eng$K)
  eng$choose <- function(par) {
    res <- eng$call_each("worker_choose", lapply(at, function(k)
      list(as.double(par), rep(tol_share, length(k)))))
    out <- list(level = integer(eng$K), error = numeric(eng$K), cluster_loglik = numeric(eng$K))
    for (i in seq_along(at))
      for (f in names(out)) out[[f]][at[[i]]] <- res[[i]][[f]]
    out
  }
  levels <- rungs$levels
  eng$set_levels <- function(l) {
    levels <<- as.integer(l)
    eng$call_each("worker_set_levels", lapply(at, function(k) levels[k]), recorded = TRUE)
    invisible(NULL)
  }
  if (!is.null(levels)) eng$set_levels(levels)
  eng$levels <- function() levels
  eng$dims <- dims
  eng
}

worker_choose <- function(id, par, share) worker_guard({
  choose_rungs(worker_get(id)$prob, par, share)
})

# by_key: the rungs of every shard, by the shard's key.
worker_set_levels <- function(id, by_key) worker_guard({
  w <- worker_get(id)
  w$levels <- by_key[[id]]
  worker_table[[id]] <- w
  vm_reset(w$prob)
  TRUE
})

# run_fit() at fixed rungs. The rungs are chosen at theta0 and the
# optimiser runs alone (no information matrix) until its estimate confirms
# them: where a cluster needs a higher rung there, the rungs are raised
# (never lowered, so the loop ends) and the optimiser continues from the
# estimate. run_fit() then starts at the confirmed estimate, and its result
# is confirmed once more. Returns run_fit()'s result with `integration`:
# list(tol, error (the estimate at the final estimate), levels, nodes (per
# cluster), rounds (optimiser runs), confirmed).
fit_to_tolerance <- function(eng, layout, theta0, optimizer, control, verbose, upper, boundary,
                             start_given, tol, iterations = NULL, rounds = 4L) {
  raise <- function(par) {
    ch <- eng$choose(par)
    short <- ch$level > eng$levels()
    if (any(short)) eng$set_levels(pmax(eng$levels(), ch$level))
    list(check = ch, short = any(short))
  }
  eng$set_levels(eng$choose(layout_par(layout, theta0))$level)
  free <- seq_along(theta0)
  obj <- objective(eng, layout, theta0, free, upper)
  scale <- if (optimizer == "nlminb") opt_scale(obj$scores(theta0), layout$fixef_idx) else 1
  theta <- theta0
  round <- 0L
  repeat {
    round <- round + 1L
    if (!is.finite(obj$fn(theta))) break # run_fit() reports it
    theta <- optimise(obj, theta, free, optimizer, control, verbose, upper, scale,
                      iterations)$theta
    if (!raise(layout_par(layout, theta))$short || round >= rounds) break
    obj <- objective(eng, layout, theta0, free, upper)
  }
  repeat {
    round <- round + 1L
    fit <- run_fit(eng, layout, theta, optimizer, control, verbose, upper, boundary,
                   start_given || round > 1L, iterations)
    r <- raise(fit$lib_par)
    if (!r$short || round >= rounds + 2L) break
    theta <- fit$theta
  }
  counts <- ladder_counts(eng$dims)[eng$levels()]
  error <- sum(r$check$error)
  fit$integration <- list(tol = tol, error = error, levels = eng$levels(),
                          nodes = rung_nodes(eng$dims, counts), rounds = round,
                          confirmed = !r$short)
  if (!(error <= tol))
    warning("velmoran: the estimated integration error of the log-likelihood at the ",
            "estimate is ", format(error, digits = 3), ", above tol = ", format(tol),
            ": some clusters need more nodes than the largest rule has", call. = FALSE)
  else if (r$short)
    warning("velmoran: the node counts per cluster were still rising after ", round,
            " optimiser runs; the estimate may be off by more than tol", call. = FALSE)
  fit
}

# Points per cluster of its rung: n^q for the full products, the pruned
# products' own sizes from four effects on.
rung_nodes <- function(q, counts) {
  if (q <= 3L) return(as.integer(counts^q))
  sizes <- vapply(unique(counts), function(n)
    length(.Call("velmoran_grid", as.integer(q), n, "pruned", PACKAGE = "velmoran")$weights), 0L)
  sizes[match(counts, unique(counts))]
}

# The integration line of a fit at a tolerance.
tolerance_text <- function(x) {
  it <- x$integration
  n <- it$nodes
  paste0("adaptive Gauss-Hermite to tol = ", format(it$tol), " (estimated error ",
         format(it$error, digits = 2), "); nodes per cluster ", min(n),
         if (max(n) > min(n)) paste0(" to ", max(n), " (median ", stats::median(n), ")"))
}
