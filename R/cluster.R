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
#' shards. Each evaluation is one round trip: the parameter vector goes to
#' every worker, all workers evaluate at once, and each sends back its exact
#' partial sums, \code{288 (npar + 1)} bytes whatever the number of its
#' groups, which the master merges as one step. The per-group values and the
#' modes are sent only when asked for (\code{ranef}, per-group scores).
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
# error messages.
cluster_engine <- function(cl, model, dims, arrays, nodes, weights, threads = NULL,
                           levels = NULL) {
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
  engine_over(st, id, info, nodes, weights)
}

# The engine over workers that hold prepared shards under `id`; info holds
# each worker's K and npar. index[[i]], when given, holds the global
# positions of worker i's groups (in its own order); without it the workers'
# groups are consecutive runs in worker order.
engine_over <- function(st, id, info, nodes, weights, index = NULL) {
  n <- length(st$nodes)
  Ks <- vapply(info, function(v) v$K, 0L)
  npar <- info[[1L]]$npar
  K <- sum(Ks)
  st$id <- id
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
    a <- list(id, as.double(par), isTRUE(re), isTRUE(warm), nodes, weights,
              isTRUE(cluster) || isTRUE(re))
    res <- run_on_workers(st, "worker_evaluate", rep(list(a), n))
    combine_results(res, K, npar, cluster, re, index)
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
  list(eval = eval, K = K, npar = npar, reset = reset, close = close, workers = n,
       shard_sizes = Ks, call_workers = call_workers, who = st$who,
       remote = list(id = id, nodes = st$nodes, who = st$who, labels = st$shards,
                     index = index))
}

# The totals of one evaluation from the workers' replies, in whatever order
# they came: each reply holds the exact sums of its groups' log-likelihoods
# and scores, which merged and rounded once are the correctly rounded sums
# over all groups, the bits the library gives in one process.
cluster_totals <- function(res) {
  acc <- exact_round(exact_combine(lapply(res, function(v) v$partial)))
  list(loglik = acc[1L], gradient = acc[-1L])
}

# The evaluation's results from the workers' replies: the totals, and the
# per-group values (when asked for) put back in the global group order.
combine_results <- function(res, K, npar, cluster, re, index = NULL) {
  totals <- cluster_totals(res)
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

# Exact sums: one per column of each double vector or matrix in the list
# `values`, as a raw vector of 288 bytes per sum; the element-wise merge of
# a list of them; and each sum rounded to the nearest double.
exact_partial <- function(values) {
  .Call("vm_exact_partial", lapply(values, function(v) {
    if (!is.double(v)) storage.mode(v) <- "double"
    v
  }), PACKAGE = "velmoran")
}

exact_combine <- function(parts) .Call("vm_exact_combine", parts, PACKAGE = "velmoran")

exact_round <- function(part) .Call("vm_exact_round", part, PACKAGE = "velmoran")

# The correctly rounded sum of a vector, or the column sums of a matrix.
exact_sum <- function(x) exact_round(exact_partial(list(x)))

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

# The exact partial sums of the shard's log-likelihoods and scores (what
# the master needs for the totals), and with `values` the per-group values
# and effects as well.
worker_evaluate <- function(id, par, re, warm, nodes, weights, values = FALSE) worker_guard({
  w <- worker_get(id)
  if (is.null(nodes)) nodes <- w$nodes
  if (is.null(weights)) weights <- w$weights
  r <- vm_evaluate(w$prob, par, nodes, weights, cluster = TRUE, re = re, warm = warm)
  out <- list(partial = exact_partial(list(r$cluster_loglik, r$cluster_score)),
              K = length(r$cluster_loglik), newton = r$newton)
  if (values) out <- c(out, r[c("cluster_loglik", "cluster_score", "modes", "condvar")])
  out
})

worker_reset <- function(id) worker_guard({
  vm_reset(worker_get(id)$prob)
  TRUE
})

worker_drop <- function(id) worker_guard({
  if (exists(id, envir = worker_table, inherits = FALSE)) rm(list = id, envir = worker_table)
  TRUE
})
