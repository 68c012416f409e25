# The sharded engine: the groups split into shards of whole groups, one shard
# per worker process of a `parallel` cluster (socket, fork or MPI). Each
# worker prepares its shard's problem once and keeps it, with its warm-start
# modes, in a worker-side table keyed by a fit id. An evaluation sends only
# the parameter vector; each worker answers with the exact sums of its
# groups' log-likelihoods and scores (a fixed number of bytes per sum), and
# the master merges them and rounds once. The library forms its own totals
# the same way, so they have the same bits for any number of workers, any
# split of the groups and any order of the answers, and equal the
# single-process ones.
#
# The calls go through the cluster's own send and receive functions, one
# node at a time, so that a failure is pinned on the worker that caused it:
# `clusterCall()` reports only that "nodes produced errors", and a dead
# socket surfaces as a bare "error reading from connection".

#' Fits over a cluster of worker processes
#'
#' \code{vm_glmm()} and \code{vm_twopart()} take \code{cluster =}, any
#' cluster object from the \pkg{parallel} package: a socket cluster
#' (\code{makePSOCKcluster}, also with workers on other hosts), a fork cluster
#' (\code{makeForkCluster}) or an MPI cluster (\code{makeCluster(type =
#' "MPI")} with \pkg{snow} and \pkg{Rmpi}). The log-likelihood and its
#' gradient are sums over the groups, so the groups are split into shards,
#' one per worker, and only the parameter vector and the per-group results
#' cross the network at each evaluation.
#'
#' \strong{Sharding.} The groups, in the order of the grouping factor's
#' levels, are cut into contiguous runs of whole groups with about the same
#' number of observations each. Every worker receives its shard once, loads
#' velmoran from the library directory the master loaded it from (so that
#' directory must exist on every host), and prepares the shard's problem
#' once; the conditional modes used to start the next evaluation stay on the
#' workers. The log-likelihood and gradient are the exact sums of the
#' per-group values rounded once to the nearest double, in the library as in
#' the engine: each worker sums its groups exactly and the master merges the
#' workers' sums, so a fit over any number of workers, with any number of
#' threads each, is bit-identical to the fit without a cluster. When
#' there are more workers than groups, the surplus workers stay idle.
#'
#' \strong{Data held by the workers.} With \code{data = vm_shards(...)} the
#' workers read their own shards, from files (one RDS or CSV file of the raw
#' data frame per shard) or by calling a function of the shard index, and
#' the master never holds the data: it gathers the factor levels from the
#' workers in a first pass, so that every shard builds the same design
#' columns, and then fits. Every group must lie wholly within one shard; a
#' group found in two shards stops the fit with an error naming the group
#' and the shards. The fit object stays small: fitted values and residuals
#' stay on the workers until \code{fitted()} or \code{residuals()} asks for
#' them, which needs the cluster to be still running.
#'
#' \strong{Faults.} Every answer of a worker is awaited within a time limit
#' (\code{timeout =} of the fit; by default 20 times the slowest evaluation
#' so far and at least 60 s, 600 s for receiving and preparing the shards),
#' on all workers at once, so a worker that stops answering is named while
#' the others are still read. A worker is lost when its connection breaks
#' (the message says the process has died) or when it does not answer in
#' time (the message says whether its process is stopped, as by SIGSTOP, or
#' running, when it runs on the master's host). With \code{on_worker_loss =
#' "recover"} (the default) its shards go to the surviving worker holding the
#' fewest rows, which prepares them (in-memory shards are sent again, shards
#' of \code{vm_shards()} are read again) and replays the fit's evaluations on
#' them, so that they reach the state they had on the lost worker; the
#' evaluation is then completed and the fit goes on, with a warning, to the
#' same bits as a fit without the fault. With \code{on_worker_loss =
#' "replace"} a new worker is started on the lost worker's host by
#' \pkg{parallel}'s own machinery (\code{makePSOCKcluster(host)} with the
#' default options for a socket worker, \code{makeForkCluster(1)} for a fork
#' worker) and takes all the lost worker's shards the same way, so the load
#' of the others does not grow; give a function of the host name returning
#' a cluster instead of \code{"replace"} to start it your way (other options,
#' another host), or for an MPI cluster, whose workers velmoran does not
#' start. When no new worker can be started, the survivors take the shards
#' and the warning says why. The new workers belong to the fit: they end
#' when its workers are released (at the end of a fit of data in memory;
#' for \code{vm_shards()} data, whose shards stay on the workers, when the
#' fit object is garbage collected or the session ends), and the cluster
#' object passed in is not changed. With \code{on_worker_loss = "stop"}
#' the fit stops with an error naming the worker (its position in the
#' cluster, its host and process id) and its shards. A worker that raises an
#' error stops the fit in every case. A lost worker is not used again: a
#' later fit on the same cluster refuses it, naming it, and \code{cluster =
#' cl[-i]} leaves it out. An interrupt (Ctrl-C) stops the fit at once; the
#' fit's shards are released on every worker still answering, however the
#' fit ends. A worker whose message an interrupt cut in the middle is out of
#' step with the master, and later fits refuse it with that reason. An MPI
#' worker is polled for its answer, so one that dies or stops is found by
#' the time limit; Open MPI by default ends the whole job, the master too,
#' when one of its processes dies, unless started with the MCA setting
#' \code{orte_abort_on_non_zero_status = 0} (for example the environment
#' variable \env{OMPI_MCA_orte_abort_on_non_zero_status=0}).
#'
#' \strong{Threads.} \code{threads =} sets \env{VELMORAN_NUM_THREADS} on every
#' worker, the number of threads the library uses in that worker process
#' (the library reads it at every call, so it applies from the next
#' evaluation on, and it stays set on the workers after the fit). With
#' \code{w} workers on one machine of \code{c} cores, \code{w * threads}
#' should not exceed \code{c}. Without \code{threads} the workers keep their
#' own setting; by default the library uses every core of its host, too
#' many when several workers share one host.
#'
#' \strong{Cost.} The data cross once, when the workers receive their
#' shards. Each evaluation is one round trip: the parameter vector goes to
#' every worker, all workers evaluate at once, and each sends back its exact
#' partial sums, \code{288 (npar + 1)} bytes per shard whatever the number
#' of its groups (the library's own sums of the shard's values), which the
#' master merges as they arrive, while it waits for the slowest worker. The per-group values
#' and the modes are sent only when asked for (\code{ranef}, per-group
#' scores).
#'
#' @name vm_cluster
#' @seealso \code{\link{vm_glmm}}, \code{\link{vm_twopart}},
#'   \code{\link{vm_shards}}
#' @examples
#' \dontrun{
#' cl <- parallel::makePSOCKcluster(c("node1", "node2"))
#' fit <- vm_glmm(y ~ x + (1 | g), data = d, family = "binomial",
#'                cluster = cl, threads = 8)
#' parallel::stopCluster(cl)
#' }
NULL

# ---- The engine -----------------------------------------------------------

# The engine over the groups of `arrays` (rows in cluster order, as for
# vm_problem()), sharded over the nodes of cl. `levels` names the groups in
# error messages. liveness: see cluster_liveness().
cluster_engine <- function(cl, model, dims, arrays, nodes, weights, threads = NULL,
                           levels = NULL, liveness = NULL) {
  check_cluster(cl)
  threads <- check_threads(threads)
  shard <- shard_of_groups(arrays$csize, length(cl))
  n <- max(shard)
  st <- start_workers(cl, n, threads, liveness)
  # Registered before the first shard is sent: a failure or an interrupt
  # from here on frees every shard already prepared.
  ready <- FALSE
  on.exit(if (!ready) release_fit(st))
  Ks <- tabulate(shard, n)
  rows <- vapply(seq_len(n), function(s) sum(arrays$csize[shard == s]), 0)
  first <- cumsum(c(1L, Ks))[seq_len(n)]
  labels <- vapply(seq_len(n), function(s) {
    g <- c(first[s], first[s] + Ks[s] - 1L)
    if (!is.null(levels)) g <- levels[g]
    paste0("shard ", s, " of ", n, " (", Ks[s], " groups from ", g[1L], " to ", g[2L], ", ",
           rows[s], " rows)")
  }, "")
  set_units(st, labels, rows)
  parts <- split_arrays(arrays, shard)
  args <- lapply(seq_len(n), function(s) list(model, dims, parts[[s]], nodes, weights))
  rm(parts)
  info <- call_units(st, "worker_prepare", args)
  rm(args)
  # A shard taken over later is cut again from the master's arrays.
  for (s in seq_len(n)) {
    st$recipe[[s]] <- list(list(fun = "worker_prepare", args = local({
      s <- s
      function() list(model, dims, shard_arrays_of(arrays, shard, s), nodes, weights)
    })))
  }
  eng <- engine_over(st, info, nodes, weights)
  ready <- TRUE
  eng
}

# The engine over workers that hold prepared shards (see set_units()); info
# holds each shard's K and npar. index[[u]], when given, holds the global
# positions of shard u's groups (in its own order); without it the shards'
# groups are consecutive runs in shard order.
engine_over <- function(st, info, nodes, weights, index = NULL) {
  n <- length(st$owner)
  Ks <- vapply(info, function(v) v$K, 0L)
  npar <- info[[1L]]$npar
  K <- sum(Ks)
  live <- function() {
    if (isTRUE(st$closed))
      stop("velmoran: this engine's workers have been released", call. = FALSE)
    if (st$broken)
      stop("velmoran: a worker of this cluster failed earlier in the fit, or a call to ",
           "the workers was interrupted; start the fit again", call. = FALSE)
  }
  # Evaluations change the shards' state, so they enter the history. The
  # shards' exact sums are merged as their replies arrive, so the merge
  # overlaps the wait for the slowest worker; the merge is exact, so the
  # order of arrival (kept in st$arrivals) does not change a bit.
  evaluate <- function(a) {
    st$history <- c(st$history, list(list(fun = "worker_evaluate", args = a)))
    acc <- new.env(parent = emptyenv())
    acc$order <- integer(0)
    absorb <- function(u, v) {
      acc$sum <- if (is.null(acc$sum)) v$partial else exact_combine(list(acc$sum, v$partial))
      acc$order <- c(acc$order, u)
      v$partial <- NULL
      v
    }
    res <- call_units(st, "worker_evaluate", rep(list(a), n), timed = TRUE, recorded = TRUE,
                      absorb = absorb)
    st$arrivals <- acc$order
    list(replies = res, partial = acc$sum)
  }
  eval <- function(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL,
                   weights = NULL) {
    live()
    r <- evaluate(list(par = as.double(par), re = isTRUE(re), warm = isTRUE(warm),
                       nodes = nodes, weights = weights,
                       values = isTRUE(cluster) || isTRUE(re)))
    combine_results(r$replies, r$partial, K, npar, cluster, re, index)
  }
  reset <- function() {
    live()
    st$history <- c(st$history, list(list(fun = "worker_reset", args = list())))
    invisible(call_units(st, "worker_reset", rep(list(list()), n), recorded = TRUE))
  }
  # Frees the shards on the workers still answering; after a failure the
  # fit's error has been raised already, so a second one is not.
  close <- function() release_fit(st)
  call_workers <- function(fun, args = list()) {
    live()
    call_units(st, fun, rep(list(args), n))
  }
  # fun on every shard with args[[u]] for shard u. A recorded call changes
  # the shards' state and enters the history as one call for all: each
  # shard finds its own args by its key, on its worker or on the one that
  # takes it over.
  call_each <- function(fun, args, recorded = FALSE) {
    live()
    if (!recorded) return(call_units(st, fun, args))
    a <- list(by_key = stats::setNames(args, st$keys))
    st$history <- c(st$history, list(list(fun = fun, args = a)))
    call_units(st, fun, rep(list(a), n), recorded = TRUE)
  }
  list(eval = eval, K = K, npar = npar, reset = reset, close = close, workers = n,
       shard_sizes = Ks, call_workers = call_workers, call_each = call_each, index = index,
       who = st$who,
       remote = list(id = st$id, nodes = st$nodes, who = st$who, labels = st$labels,
                     index = index, state = st))
}

# The totals of one evaluation from the merge of the shards' exact sums,
# in whatever order they came: rounded once they are the correctly rounded
# sums over all groups, the bits the library gives in one process.
cluster_totals <- function(partial) {
  acc <- exact_round(partial)
  list(loglik = acc[1L], gradient = acc[-1L])
}

# The evaluation's results from the shards' replies and the merge of their
# sums: the totals, and the per-group values (when asked for) put back in
# the global group order.
combine_results <- function(res, partial, K, npar, cluster, re, index = NULL) {
  totals <- cluster_totals(partial)
  Ks <- vapply(res, function(v) v$K, 0L)
  pos <- if (!is.null(index)) order(unlist(index, use.names = FALSE))
  rows <- function(f) {
    m <- do.call(rbind, lapply(res, f))
    if (is.null(pos) || is.null(m)) m else m[pos, , drop = FALSE]
  }
  ll <- if (cluster) {
    v <- unlist(lapply(res, function(v) v$cluster_loglik), use.names = FALSE)
    if (is.null(pos)) v else v[pos]
  }
  list(loglik = totals$loglik, gradient = totals$gradient,
       cluster_loglik = ll,
       cluster_score = if (cluster) rows(function(v) v$cluster_score),
       modes = if (re) rows(function(v) v$modes),
       condvar = if (re) rows(function(v) v$condvar),
       newton = sum(round(vapply(res, function(v) v$newton, 0) * Ks)) / K)
}
