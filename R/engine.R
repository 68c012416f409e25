# Engines: what the fitting loop calls to evaluate the log-likelihood.
#
# An engine is a list of closures over one prepared problem:
#   eval(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL, weights = NULL)
#       the log-likelihood (constants free of par left out) and its gradient
#       in the library's parameter vector par, as vm_evaluate() returns them;
#       nodes and weights replace the engine's own points for one call (the
#       accuracy check at twice the points).
#   K, npar, reset(), close()
# Three kinds exist: the adaptive rule over a prepared problem (the
# default), the fixed GH and QMC rules over the library's .C routines, and
# the sharded engine over a parallel cluster (cluster_engine(), see
# ?vm_cluster), which combines its workers' per-cluster pieces in group
# order so that it returns the same bits as the local adaptive engine.
#
# `setup` is list(model, dims, seed) (and, for data held by the workers,
# formula and shards; over a cluster, liveness: see cluster_liveness()):
# model one of "logit", "probit", "poisson", "negbin", "twopart"; `arrays`
# holds the arguments of vm_problem() after model and dims, rows in cluster
# order: list(csize, X, y, trials, offset, Z), or list(csize, X1, X2, ybin,
# ycont) for the two-part model.

make_engine <- function(setup, arrays, rule, points, cluster = NULL, threads = NULL) {
  # Data held by the workers (a fit from data = vm_shards(...)): the engine
  # builds its arrays there, from the formula and the shards, and the
  # master has none.
  if (!is.null(setup$shards)) {
    rungs <- if (inherits(points, "vm_rungs")) points
    eng <- sharded_engine(cluster, setup$formula, setup$shards, setup$model,
                          adaptive_rule(setup$dims, if (is.null(rungs)) points else 1L), threads,
                          liveness = setup$liveness)
    return(if (is.null(rungs)) eng else rungs_over_workers(eng, setup$dims, rungs))
  }
  if (!is.null(cluster)) {
    if (rule != "AGQ") bad_input("cluster: fits over a cluster use rule = \"AGQ\"")
    rungs <- if (inherits(points, "vm_rungs")) points
    gh <- adaptive_rule(setup$dims, if (is.null(rungs)) points else 1L)
    eng <- cluster_engine(cluster, model = setup$model, dims = setup$dims, arrays = arrays,
                          nodes = gh$nodes, weights = gh$weights, threads = threads,
                          liveness = setup$liveness)
    return(if (is.null(rungs)) eng else rungs_over_workers(eng, setup$dims, rungs))
  }
  if (!is.null(threads))
    bad_input("threads is ", format_value(threads), " but applies only to the workers ",
              "of a cluster; set VELMORAN_NUM_THREADS for the local library")
  check_thread_variable()
  if (inherits(points, "vm_rungs")) rung_engine(setup, arrays, points)
  else if (rule == "AGQ") agq_engine(setup, arrays, points)
  else fixed_rule_engine(setup, arrays, rule, points)
}

agq_engine <- function(setup, arrays, points) {
  prob <- do.call(vm_problem, c(list(setup$model, dims = setup$dims), arrays))
  gh <- adaptive_rule(setup$dims, points)
  list(
    eval = function(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL,
                    weights = NULL) {
      if (is.null(nodes)) {
        nodes <- gh$nodes
        weights <- gh$weights
      }
      vm_evaluate(prob, par, nodes, weights, cluster = cluster, re = re, warm = warm)
    },
    K = prob$K, npar = prob$npar,
    reset = function() vm_reset(prob),
    close = function() invisible(NULL)
  )
}

# The fixed rules over the .C routines: "GH" (Gauss-Legendre nodes mapped to
# the normal scale) and "QMC" (randomized lattice or Halton points). They give
# the fixed-effect score analytically (and the binomial one-effect models
# the sigma score as well); the remaining entries come from central
# differences of the log-likelihood, taken on the log scale for the
# positive entries (a standard deviation, R11, R22, sigma_e), so that a step
# never leaves the parameter space. They give no per-cluster pieces and no
# modes.
fixed_rule_engine <- function(setup, arrays, rule, points) {
  K <- length(arrays$csize)
  pts <- make_points(rule, points, K, setup$dims, setup$seed)
  m <- fixed_rule_model(family_object(setup$model), arrays, rule, setup$dims, pts)
  list(
    eval = function(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL,
                    weights = NULL) {
      if (!is.null(nodes))
        stop("velmoran: the ", rule, " engine takes no other points", call. = FALSE)
      list(loglik = m$lik(par), gradient = m$grad(par), cluster_loglik = NULL,
           cluster_score = NULL, modes = NULL, condvar = NULL, newton = NA_real_)
    },
    K = K, npar = m$npar,
    reset = function() invisible(NULL),
    close = function() invisible(NULL)
  )
}

default_points <- function(rule, dims) {
  switch(rule, AGQ = agq_default_points(dims), QMC = 1000L, if (dims == 2L) 20L else 50L)
}

# The most points each rule can use. Gauss-Hermite nodes beyond
# gauss_hermite()'s limit lose accuracy, and products of many effects are
# held to a million nodes (agq_max_points()); Gauss-Legendre nodes are accurate
# to about 1e-15 up to 1000; the QMC points of all clusters go to the library
# in one R vector, which .C limits to 2^31 - 1 entries.
max_points <- function(rule, dims, K) {
  switch(rule,
         AGQ = agq_max_points(dims),
         GH = 1000L,
         QMC = as.integer(min(.Machine$integer.max,
                              floor(.Machine$integer.max / (as.double(K) * dims)))))
}

make_points <- function(rule, M, K, dims, seed) {
  if (rule == "GH") {
    gl <- gauss_legendre(M)
    return(list(nodes = gl$nodes, weights = gl$weights, M = M))
  }
  list(U = qmc_points(K, M, dim = dims, seed = seed), M = M)
}

check_rule <- function(rule) {
  if (!is.character(rule) || length(rule) != 1L || !toupper(rule) %in% c("AGQ", "GH", "QMC"))
    bad_input("rule is ", format_value(rule), " but must be \"AGQ\", \"GH\" or \"QMC\"")
  toupper(rule)
}
