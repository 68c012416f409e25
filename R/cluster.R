# The sharded engine: the groups split into shards of whole groups, one shard
# per worker process of a `parallel` cluster (socket, fork or MPI). Each
# worker prepares its shard's problem once and keeps it, with its warm-start
# modes, in a worker-side table keyed by a fit id. An evaluation sends only
# the parameter vector; the per-cluster log-likelihoods and scores are
# summed from 0.0 in the global group order, the order in which the library
# sums them in one process, either by the master from the gathered values
# or as running totals carried from worker to worker. So the totals have
# the same bits for any number of workers and equal the single-process ones.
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
#' workers. The master adds the workers' per-group values from 0.0 in the
#' group order, exactly as the library does in one process, so a fit over
#' any number of workers is bit-identical to the fit without a cluster. When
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
#' \strong{Faults.} A worker that dies or raises an error during a fit stops
#' the fit with an error naming the worker (its position in the cluster, its
#' host and process id) and its shard; no result is formed from the other
#' workers' values.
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
#' shards. Each evaluation sends the parameter vector to every worker, all
#' workers evaluate at once, and the sums are then formed in group order
#' in one of two ways with the same bits: the running totals (the
#' log-likelihood and the gradient, a few hundred bytes) pass through the
#' master from worker to worker, each adding its groups' values, one round
#' trip per worker; or, when the groups are few, the workers send every
#' group's log-likelihood and score (\code{8 (npar + 1)} bytes per group) and
#' the master adds them. The per-group values and the modes are sent only
#' when asked for (\code{ranef}, per-group scores).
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

# ---- Sharding -------------------------------------------------------------

# Shard of every group: contiguous runs in group order, cut where the
# cumulative observation count crosses multiples of N / n (measured at each
# group's middle, so a large group goes to the side holding most of it).
# Shards left empty by a group larger than N / n are dropped, so the result
# numbers the shards 1..m without gaps, m <= n.
shard_of_groups <- function(csize, n) {
  csize <- as.double(csize)
  K <- length(csize)
  if (K == 0L) return(integer(0))
  N <- sum(csize)
  mid <- cumsum(csize) - csize / 2
  s <- if (N > 0) pmin(n - 1, floor(n * mid / N)) + 1 else rep(1, K)
  s <- as.integer(s)
  match(s, unique(s))
}

# The rows of each shard's arrays, cut from arrays in cluster order: vectors
# of length N and matrices with N rows are cut by rows, `csize` by groups.
split_arrays <- function(arrays, shard) {
  csize <- arrays$csize
  row_shard <- rep.int(shard, csize)
  N <- length(row_shard)
  lapply(seq_len(max(shard)), function(s) {
    rows <- which(row_shard == s)
    part <- lapply(arrays, function(a) {
      if (is.null(a)) return(NULL)
      if (is.matrix(a) && nrow(a) == N) return(a[rows, , drop = FALSE])
      if (length(a) == N) return(a[rows])
      a
    })
    part$csize <- csize[shard == s]
    part
  })
}

# ---- Talking to the workers -----------------------------------------------

# parallel exports only calls that wait for every node and then report
# "n nodes produced errors"; its per-node send and receive are what tells
# which worker failed. They are reached through parallel's namespace; the
# import below states the dependency in NAMESPACE.
#' @importFrom parallel clusterCall
#' @noRd
node_send <- function(node, fun, args)
  utils::getFromNamespace("sendCall", "parallel")(node, fun, args)
node_recv <- function(node)
  utils::getFromNamespace("recvResult", "parallel")(node)

# What crosses at each call is the name of a worker function of velmoran's
# namespace and its arguments; the worker looks the function up in its own
# copy of the namespace. (Sending the function itself would send its byte
# code, some kilobytes, with every evaluation.) Every reply carries the
# ticket of its call: a call interrupted on the master (a user's Ctrl-C)
# leaves its replies unread in the sockets, and the next call must not take
# them for its own.
worker_call <- function(name, args, ticket) {
  value <- tryCatch(do.call(get(name, envir = asNamespace("velmoran")), args),
                    error = function(e) structure(list(message = conditionMessage(e)),
                                                  class = "velmoran_worker_error"))
  list(ticket = ticket, value = value)
}
environment(worker_call) <- baseenv()

next_ticket <- function() {
  t <- if (is.null(fit_counter$ticket)) 1 else fit_counter$ticket + 1
  fit_counter$ticket <- t
  t
}

# The reply to the call with this ticket; replies to earlier calls are
# dropped. A try-error has no ticket: parallel's worker loop sends one when
# it cannot run a call at all, and it is taken as the answer.
recv_reply <- function(node, ticket) {
  repeat {
    v <- node_recv(node)
    if (inherits(v, "try-error")) return(v)
    if (is.list(v) && identical(names(v), c("ticket", "value"))) {
      if (identical(v$ticket, ticket)) return(v$value)
    }
  }
}

# Run fun(args[[k]]...) on worker on[k] for every k, all at once; fun
# is the name of a worker function (or a function, sent as it is, for the
# start before velmoran is loaded on the worker). Returns
# the values, or stops naming the first worker that failed. After a failure
# the other workers' answers are still read, so that the cluster's channels
# stay in step for whatever the caller does with it next.
run_on_workers <- function(st, fun, args, on = seq_along(st$nodes)) {
  n <- length(st$nodes)
  sent <- logical(n)
  ticket <- next_ticket()
  for (k in seq_along(on)) {
    i <- on[k]
    ok <- tryCatch({
      if (is.function(fun)) node_send(st$nodes[[i]], fun, c(args[[k]], list(ticket)))
      else node_send(st$nodes[[i]], worker_call, list(fun, args[[k]], ticket))
      TRUE
    }, error = function(e) e)
    if (!isTRUE(ok)) {
      st$dead[i] <- TRUE
      drain(st, which(sent), ticket)
      worker_failed(st, i, paste0("sending to it failed (", conditionMessage(ok), ")"))
    }
    sent[i] <- TRUE
  }
  out <- vector("list", length(on))
  failure <- NULL
  for (k in seq_along(on)) {
    i <- on[k]
    v <- tryCatch(recv_reply(st$nodes[[i]], ticket), error = function(e) e)
    msg <- if (inherits(v, "error")) {
      paste0("its connection broke (", conditionMessage(v), "): the worker process ",
             "has probably died")
    } else if (inherits(v, "try-error")) {
      sub("\n$", "", as.character(v))
    } else if (inherits(v, "velmoran_worker_error")) {
      v$message
    }
    if (!is.null(msg)) {
      if (is.null(failure)) failure <- list(i = i, msg = msg)
      # A socket that failed is no longer in step; do not read it again.
      if (inherits(v, "error")) st$dead[i] <- TRUE
      next
    }
    out[[k]] <- v
  }
  if (!is.null(failure)) worker_failed(st, failure$i, failure$msg)
  out
}

drain <- function(st, on, ticket) {
  for (i in on) tryCatch(recv_reply(st$nodes[[i]], ticket), error = function(e) NULL)
}

worker_failed <- function(st, i, msg) {
  st$broken <- TRUE
  w <- st$who[[i]]
  stop("velmoran: worker ", i, " (host ", w$host, ", pid ", w$pid, ")",
       if (!is.null(st$shards[[i]])) paste0(" holding ", st$shards[[i]]),
       " failed: ", msg, call. = FALSE)
}

# ---- The engine -----------------------------------------------------------

fit_counter <- new.env(parent = emptyenv())

new_fit_id <- function() {
  n <- if (is.null(fit_counter$n)) 1L else fit_counter$n + 1L
  fit_counter$n <- n
  paste0(Sys.info()[["nodename"]], ":", Sys.getpid(), ":", n)
}

check_cluster <- function(cl) {
  if (!inherits(cl, "cluster") || length(cl) == 0L)
    bad_input("cluster must be a cluster object from the parallel package, such as ",
              "makePSOCKcluster(2); it is ", format_class(cl))
  cl
}

check_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  check_count(threads, "threads", min = 1L)
}

format_class <- function(x) {
  if (is.null(x)) "NULL" else paste0("an object of class ", paste(class(x), collapse = "/"))
}

# The library directory velmoran was loaded from, so that workers load the
# same installation as the master.
velmoran_lib <- function() dirname(getNamespaceInfo("velmoran", "path"))

# Started on each worker before velmoran is loaded there, so it must not be a
# function of velmoran's namespace (unserializing one would load whichever
# velmoran the worker finds first).
worker_start <- function(lib, threads, version, ticket) {
  value <- tryCatch({
    if (!is.null(threads)) Sys.setenv(VELMORAN_NUM_THREADS = as.character(threads))
    if (!isNamespaceLoaded("velmoran")) {
      .libPaths(unique(c(lib, .libPaths())))
      loadNamespace("velmoran", lib.loc = lib)
    }
    path <- getNamespaceInfo("velmoran", "path")
    list(host = Sys.info()[["nodename"]], pid = Sys.getpid(), path = path,
         version = as.character(utils::packageVersion("velmoran", lib.loc = dirname(path))),
         threads = Sys.getenv("VELMORAN_NUM_THREADS"))
  }, error = function(e) structure(list(message = conditionMessage(e)),
                                   class = "velmoran_worker_error"))
  list(ticket = ticket, value = value)
}
environment(worker_start) <- globalenv()

# Load velmoran on the first n nodes of cl and learn who they are.
start_workers <- function(cl, n, threads) {
  st <- new.env(parent = emptyenv())
  st$nodes <- cl[seq_len(n)]
  st$dead <- logical(n)
  st$broken <- FALSE
  st$who <- rep(list(list(host = "?", pid = "?")), n)
  st$shards <- vector("list", n)
  version <- as.character(utils::packageVersion("velmoran"))
  args <- rep(list(list(velmoran_lib(), threads, version)), n)
  who <- run_on_workers(st, worker_start, args)
  st$who <- who
  for (i in seq_len(n)) {
    if (!identical(who[[i]]$version, version))
      worker_failed(st, i, paste0("it loaded velmoran ", who[[i]]$version, " from ",
                                  who[[i]]$path, " but the master runs ", version))
  }
  st
}

# The engine over the groups of `arrays` (rows in cluster order, as for
# vm_problem()), sharded over the nodes of cl. `levels` names the groups in
# error messages. `sums` chooses how the totals are formed ("chain" or
# "gather", see engine_over(); both give the same bits).
cluster_engine <- function(cl, model, dims, arrays, nodes, weights, threads = NULL,
                           levels = NULL, sums = "auto") {
  check_cluster(cl)
  threads <- check_threads(threads)
  shard <- shard_of_groups(arrays$csize, length(cl))
  parts <- split_arrays(arrays, shard)
  n <- length(parts)
  st <- start_workers(cl, n, threads)
  first <- cumsum(c(1L, tabulate(shard, n)))[seq_len(n)]
  st$shards <- vapply(seq_len(n), function(s) {
    K <- length(parts[[s]]$csize)
    g <- c(first[s], first[s] + K - 1L)
    if (!is.null(levels)) g <- levels[g]
    paste0("shard ", s, " of ", n, " (", K, " groups from ", g[1L], " to ", g[2L], ", ",
           sum(parts[[s]]$csize), " rows)")
  }, "")
  id <- new_fit_id()
  args <- lapply(seq_len(n), function(s) list(id, model, dims, parts[[s]], nodes, weights))
  rm(parts)
  info <- run_on_workers(st, "worker_prepare", args)
  engine_over(st, id, info, nodes, weights, sums = sums)
}

# The engine over workers that hold prepared shards under `id`; info holds
# each worker's K and npar. index[[i]], when given, holds the global
# positions of worker i's groups (in its own order); without it the workers'
# groups are consecutive runs in worker order.
engine_over <- function(st, id, info, nodes, weights, index = NULL,
                        sums = c("auto", "chain", "gather")) {
  sums <- match.arg(sums)
  n <- length(st$nodes)
  Ks <- vapply(info, function(v) v$K, 0L)
  npar <- info[[1L]]$npar
  K <- sum(Ks)
  st$id <- id
  runs <- group_runs(index, Ks)
  # Both ways give the same bits; the chain costs one round trip per run of
  # groups, gathering 8 (npar + 1) bytes per group. Chain when a round trip
  # saves more than about what a local network moves in one (64 KiB).
  chain <- switch(sums, chain = TRUE, gather = FALSE,
                  8 * (npar + 1) * K / nrow(runs) > 65536)
  live <- function() {
    if (isTRUE(st$closed))
      stop("velmoran: this engine's workers have been released", call. = FALSE)
    if (st$broken)
      stop("velmoran: a worker of this cluster failed earlier in the fit; start the ",
           "fit again", call. = FALSE)
  }
  eval <- function(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL,
                   weights = NULL) {
    live()
    if (chain && !cluster && !re) return(chain_eval(par, warm, nodes, weights))
    a <- list(id, as.double(par), isTRUE(re), isTRUE(warm), nodes, weights)
    res <- run_on_workers(st, "worker_evaluate", rep(list(a), n))
    combine_results(res, K, npar, cluster, re, index)
  }
  # The workers evaluate at once and keep their per-group values; then the
  # running totals visit the runs of groups in group order, each worker
  # adding its run's values to them as the library would.
  chain_eval <- function(par, warm, nodes, weights) {
    a <- list(id, as.double(par), FALSE, isTRUE(warm), nodes, weights, TRUE)
    res <- run_on_workers(st, "worker_evaluate", rep(list(a), n))
    acc <- numeric(npar + 1L)
    for (r in seq_len(nrow(runs)))
      acc <- run_on_workers(st, "worker_fold",
                            list(list(id, acc, runs$from[r], runs$to[r])),
                            on = runs$worker[r])[[1L]]
    list(loglik = acc[1L], gradient = acc[-1L], cluster_loglik = NULL, cluster_score = NULL,
         modes = NULL, condvar = NULL,
         newton = sum(round(vapply(res, function(v) v$newton, 0) * Ks)) / K)
  }
  reset <- function() {
    live()
    invisible(run_on_workers(st, "worker_reset", rep(list(list(id)), n)))
  }
  # Frees the shards on the workers still answering; after a failure the
  # fit's error has been raised already, so a second one is not.
  close <- function() {
    if (isTRUE(st$closed)) return(invisible(FALSE))
    st$closed <- TRUE
    live <- which(!st$dead)
    tryCatch(run_on_workers(st, "worker_drop", rep(list(list(id)), length(live)), on = live),
             error = function(e) NULL)
    invisible(TRUE)
  }
  call_workers <- function(fun, args = list()) {
    live()
    run_on_workers(st, fun, rep(list(c(list(id), args)), n))
  }
  # args[[i]] for worker i.
  call_each <- function(fun, args) {
    live()
    run_on_workers(st, fun, lapply(args, function(a) c(list(id), a)))
  }
  list(eval = eval, K = K, npar = npar, reset = reset, close = close, workers = n,
       shard_sizes = Ks, call_workers = call_workers, call_each = call_each, index = index, who = st$who, chain = chain,
       runs = nrow(runs),
       remote = list(id = id, nodes = st$nodes, who = st$who, labels = st$shards,
                     index = index))
}

# The runs of consecutive groups over the workers, in group order: worker,
# and the first and last of the run's groups among the worker's own (which
# the worker holds in group order).
group_runs <- function(index, Ks) {
  if (is.null(index)) index <- split(seq_len(sum(Ks)), rep.int(seq_along(Ks), Ks))
  runs <- lapply(seq_along(index), function(i) {
    g <- index[[i]]
    if (!length(g)) return(NULL)
    stopifnot(!is.unsorted(g, strictly = TRUE))
    cut <- which(diff(g) != 1L)
    from <- c(1L, cut + 1L)
    to <- c(cut, length(g))
    data.frame(worker = i, from = from, to = to, start = g[from])
  })
  runs <- do.call(rbind, runs)
  runs[order(runs$start), , drop = FALSE]
}

# Totals from the per-cluster values of all shards, in the global group
# order (the shards are contiguous runs of groups in that order).
combine_results <- function(res, K, npar, cluster, re, index = NULL) {
  ll <- unlist(lapply(res, function(v) v$cluster_loglik), use.names = FALSE)
  sc <- do.call(rbind, lapply(res, function(v) v$cluster_score))
  Ks <- vapply(res, function(v) length(v$cluster_loglik), 0L)
  pos <- if (!is.null(index)) order(unlist(index, use.names = FALSE))
  if (!is.null(pos)) {
    ll <- ll[pos]
    sc <- sc[pos, , drop = FALSE]
  }
  rows <- function(f) {
    m <- do.call(rbind, lapply(res, f))
    if (is.null(pos) || is.null(m)) m else m[pos, , drop = FALSE]
  }
  out <- list(loglik = ordered_sum(ll), gradient = ordered_colsums(sc),
              cluster_loglik = if (cluster) ll,
              cluster_score = if (cluster) sc,
              modes = if (re) rows(function(v) v$modes),
              condvar = if (re) rows(function(v) v$condvar),
              newton = sum(round(vapply(res, function(v) v$newton, 0) * Ks)) / K)
  out
}

# Sums from 0.0 (or from the running totals init) in index order, in double
# precision: R's sum() and colSums() accumulate in long double and so give
# other bits than the library's own totals.
ordered_sum <- function(x, init = NULL) {
  .Call("vm_ordered_sum", as.double(x), init, PACKAGE = "velmoran")
}

ordered_colsums <- function(m, init = NULL) {
  storage.mode(m) <- "double"
  .Call("vm_ordered_sum", m, init, PACKAGE = "velmoran")
}

# ---- Worker side ----------------------------------------------------------

# Prepared shards of the fits this worker takes part in, by fit id.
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

# With keep, the per-group values stay here for worker_fold().
worker_evaluate <- function(id, par, re, warm, nodes, weights, keep = FALSE) worker_guard({
  w <- worker_get(id)
  if (is.null(nodes) && is.null(w$levels)) nodes <- w$nodes
  if (is.null(weights)) weights <- w$weights
  r <- if (is.null(nodes) && !is.null(w$levels))
    evaluate_rungs(w$prob, par, w$levels, cluster = TRUE, re = re, warm = warm)
  else vm_evaluate(w$prob, par, nodes, weights, cluster = TRUE, re = re, warm = warm)
  if (keep) {
    w$last <- r[c("cluster_loglik", "cluster_score")]
    worker_table[[id]] <- w
    return(list(newton = r$newton))
  }
  r[c("cluster_loglik", "cluster_score", "modes", "condvar", "newton")]
})

# The running totals acc (log-likelihood, then the gradient) carried on over
# the kept values of groups from..to, continuing the sums from acc.
worker_fold <- function(id, acc, from, to) worker_guard({
  last <- worker_get(id)$last
  if (is.null(last)) stop("this worker holds no evaluation to add up")
  ll <- last$cluster_loglik
  sc <- last$cluster_score
  if (from != 1L || to != length(ll)) {
    ll <- ll[from:to]
    sc <- sc[from:to, , drop = FALSE]
  }
  c(ordered_sum(ll, acc[1L]), ordered_colsums(sc, acc[-1L]))
})

worker_reset <- function(id) worker_guard({
  vm_reset(worker_get(id)$prob)
  TRUE
})

worker_drop <- function(id) worker_guard({
  if (exists(id, envir = worker_table, inherits = FALSE)) rm(list = id, envir = worker_table)
  TRUE
})
