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

# The rows of each shard's arrays (of the shards `which`), cut from arrays
# in cluster order: vectors of length N and matrices with N rows are cut by
# rows, `csize` by groups.
split_arrays <- function(arrays, shard, which = seq_len(max(shard))) {
  csize <- arrays$csize
  row_shard <- rep.int(shard, csize)
  N <- length(row_shard)
  lapply(which, function(s) {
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

# ---- Shards on the workers ------------------------------------------------

# The engine's state st (an environment) holds, for every node: the node,
# who it is and whether it is lost (dead); and for every shard: the node
# holding it (owner), its name in that worker's table (key), its label for
# messages, its rows, and the recipe of calls that prepare it. history is
# the list of calls that changed the prepared shards' state since (each
# evaluation moves the warm-start modes, a reset clears them). Replayed in
# order on the worker that takes a lost shard, recipe and history give the
# shard the very state it had on the lost worker, so the repeated
# evaluation and every later one have the bits of a fit without the fault.
# The other shards are not evaluated again: their warm starts would move.

fit_counter <- new.env(parent = emptyenv())

new_fit_id <- function() {
  n <- if (is.null(fit_counter$n)) 1L else fit_counter$n + 1L
  fit_counter$n <- n
  paste0(Sys.info()[["nodename"]], ":", Sys.getpid(), ":", n)
}

# Set the shards of st: one per node at first.
set_units <- function(st, labels, rows = rep(1, length(labels))) {
  m <- length(labels)
  st$owner <- seq_len(m)
  st$keys <- paste0(st$id, "/", seq_len(m))
  st$labels <- labels
  st$rows <- as.double(rows)
  st$recipe <- vector("list", m)
  st$history <- list()
  invisible(st)
}

worker_failed <- function(st, i, msg) {
  st$broken <- TRUE
  w <- st$who[[i]]
  held <- if (length(st$owner)) st$labels[st$owner == i]
  stop("velmoran: worker ", i, " (host ", w$host, ", pid ", w$pid, ")",
       if (length(held)) paste0(" holding ", paste(held, collapse = " and ")),
       " failed: ", msg, call. = FALSE)
}

# fun(key of shard u, args[[k]]...) on the worker of each shard u = units[k];
# the values in that order. A worker's error stops the call naming the
# worker. A lost worker's shards go to the others (with on_worker_loss =
# "recover"), or the call stops naming it. recorded: the call is the last
# entry of st$history (so its replay is the call itself).
# absorb(u, value), when given, takes each shard's value as it arrives (see
# run_calls()), a taken-over shard's when its replay ends.
call_units <- function(st, fun, args, units = seq_along(st$owner), timed = FALSE,
                       recorded = FALSE, recover = st$on_loss %in% c("recover", "replace"),
                       absorb = NULL) {
  # An interrupt leaves the shards of some workers one call further on than
  # others: the engine is then done.
  finished <- FALSE
  on.exit(if (!finished) st$broken <- TRUE)
  calls <- lapply(seq_along(units), function(k)
    list(node = st$owner[units[k]], fun = fun, args = c(list(st$keys[units[k]]), args[[k]])))
  take <- if (!is.null(absorb)) function(k, v) absorb(units[k], v)
  r <- run_calls(st, calls, answer_limit(st), timed = timed, absorb = take)
  out <- r$values
  failed <- which(!vapply(r$failures, is.null, NA))
  for (k in failed) {
    f <- r$failures[[k]]
    if (f$kind == "error") worker_failed(st, f$node, f$msg)
  }
  for (k in failed) {
    if (!recover) worker_failed(st, r$failures[[k]]$node, r$failures[[k]]$msg)
    v <- take_over(st, units[k], r$failures[[k]], fun, args[[k]], recorded)
    out[k] <- list(if (is.null(take)) v else take(k, v))
  }
  finished <- TRUE
  out
}

# Shard u of a lost worker to its replacement (on_worker_loss = "replace")
# or else to the live worker holding the fewest rows: its recipe, the
# history and the call, run there; the call's value.
take_over <- function(st, u, failure, fun, args, recorded) {
  repeat {
    lost <- failure$node
    to <- if (identical(st$on_loss, "replace")) replacement_of(st, lost)
    if (is.null(to)) {
      live <- which(!st$dead)
      if (!length(live))
        worker_failed(st, lost, paste0(failure$msg, "; no worker is left to take its shards"))
      load <- vapply(live, function(i) sum(st$rows[st$owner == i]), 0)
      to <- live[which.min(load)]
    }
    if (failure$kind != "lost" || !isTRUE(st$warned[lost])) {
      w <- st$who[[lost]]
      nw <- st$who[[to]]
      warning("velmoran: worker ", lost, " (host ", w$host, ", pid ", w$pid, ") was lost: ",
              failure$msg, "; its ", st$labels[u], " went to ",
              if (isTRUE(st$replacement[lost] == to))
                paste0("a new worker (host ", nw$host, ", pid ", nw$pid, ")")
              else paste0("worker ", to, if (!is.null(st$no_replacement[[lost]]))
                paste0(" (no new worker: ", st$no_replacement[[lost]], ")")),
              " and the fit goes on", call. = FALSE)
    }
    st$warned[lost] <- TRUE
    hist <- if (recorded) st$history[-length(st$history)] else st$history
    replay <- c(st$recipe[[u]], lapply(hist, replay_call), list(list(fun = fun, args = args)))
    calls <- lapply(replay, function(cl) {
      a <- if (is.function(cl$args)) cl$args() else cl$args
      list(node = to, fun = cl$fun, args = c(list(st$keys[u]), a))
    })
    r <- run_calls(st, calls, answer_limit(st))
    bad <- Filter(Negate(is.null), r$failures)
    if (!length(bad)) {
      st$owner[u] <- to
      return(r$values[[length(calls)]])
    }
    if (bad[[1L]]$kind == "error") worker_failed(st, to, bad[[1L]]$msg)
    failure <- bad[[1L]]
  }
}

# The node that replaces lost node i: started at its first need, on the
# lost worker's host, by parallel (a socket node by makePSOCKcluster(host),
# a fork node by makeForkCluster(1)) or by the fit's own starter function,
# and appended to st's nodes. NULL, with the reason kept for the warning,
# when none can be started: the survivors then take the shards.
replacement_of <- function(st, i) {
  if (!is.na(st$replacement[i])) return(st$replacement[i])
  if (!is.null(st$no_replacement[[i]])) return(NULL)
  why <- NULL
  node <- st$nodes[[i]]
  host <- if (!is.null(node$host)) node$host else st$who[[i]]$host
  started <- tryCatch({
    if (!is.null(st$starter)) {
      st$starter(host)
    } else if (inherits(node, "forknode")) {
      parallel::makeForkCluster(1L)
    } else if (is_socket_node(node)) {
      parallel::makePSOCKcluster(host)
    } else {
      why <- paste0("nodes of class ", class(node)[1L], " are not started again by velmoran; ",
                    "give on_worker_loss a function that starts one")
      NULL
    }
  }, error = function(e) {
    why <<- paste0("starting one on ", host, " failed: ", conditionMessage(e))
    NULL
  })
  if (is.null(why) && (!inherits(started, "cluster") || length(started) < 1L))
    why <- paste0("the starter returned ", format_class(started), ", not a cluster")
  if (!is.null(why)) {
    st$no_replacement[[i]] <- why
    return(NULL)
  }
  replacements[[st$id]] <- c(replacements[[st$id]], list(started))
  m <- length(st$nodes) + 1L
  st$nodes[[m]] <- started[[1L]]
  st$dead[m] <- FALSE
  st$warned[m] <- FALSE
  st$replacement[m] <- NA_integer_
  st$no_replacement[m] <- list(NULL)
  st$who[[m]] <- list(host = host, pid = "?")
  r <- run_calls(st, list(list(node = m, fun = worker_start,
                               args = list(velmoran_lib(), st$threads, st$version))),
                 max(answer_limit(st), 60))
  f <- r$failures[[1L]]
  who <- r$values[[1L]]
  if (is.null(f) && !identical(who$version, st$version))
    f <- list(msg = paste0("it loaded velmoran ", who$version, " from ", who$path))
  if (!is.null(f)) {
    st$dead[m] <- TRUE
    st$no_replacement[[i]] <- paste0("the new worker on ", host, " failed: ", f$msg)
    return(NULL)
  }
  st$who[[m]] <- who
  set_node_state(st$nodes[[m]], who = who)
  st$replacement[i] <- m
  m
}

# An evaluation replayed to rebuild a shard's state keeps its values on the
# worker: only the warm-start modes it leaves matter.
replay_call <- function(cl) {
  if (identical(cl$fun, "worker_evaluate")) cl$args$values <- FALSE
  cl
}

# Frees the fit's shards on every worker still in step; a worker that does
# not answer within two seconds (still busy with an interrupted call, or
# stopped) is left as it is, and frees them when it gets to the call.
release_fit <- function(st) {
  if (isTRUE(st$closed) || is.null(st$id)) return(invisible(FALSE))
  st$closed <- TRUE
  ok <- which(!st$dead & vapply(st$nodes, function(nd) is.null(node_state(nd)$busy), NA))
  calls <- lapply(ok, function(i) list(node = i, fun = "worker_drop_fit", args = list(st$id)))
  tryCatch(run_calls(st, calls, min(answer_limit(st), 2), lose = FALSE),
           error = function(e) NULL)
  stop_replacements(st)
  invisible(TRUE)
}

# The workers started in place of lost ones belong to the fit: they end
# with it (when its engine is released, or, for a fit whose shards stay on
# the workers, when the fit object is collected or the session ends). They
# are held here by fit id rather than by the fit's state alone, so that
# their connections stay reachable until the state's finalizer closes them
# (a connection collected first would be closed by R with a warning).
replacements <- new.env(parent = emptyenv())

stop_replacements <- function(st) {
  if (is.null(st$id)) return(invisible(NULL))
  started <- replacements[[st$id]]
  if (is.null(started)) return(invisible(NULL))
  rm(list = st$id, envir = replacements)
  for (cl in started) {
    for (node in cl) try(close(node$con), silent = TRUE)
  }
  invisible(NULL)
}

# ---- The engine -----------------------------------------------------------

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

# Load velmoran on the first n nodes of cl and learn who they are. A node
# lost or cut off in an earlier fit is refused before anything is sent.
start_workers <- function(cl, n, threads, liveness = NULL) {
  if (is.null(liveness)) liveness <- cluster_liveness()
  st <- new.env(parent = emptyenv())
  st$nodes <- cl[seq_len(n)]
  st$dead <- logical(n)
  st$warned <- logical(n)
  st$broken <- FALSE
  st$timeout <- liveness$timeout
  st$on_loss <- liveness$on_worker_loss
  st$starter <- liveness$starter
  st$threads <- threads
  st$replacement <- rep(NA_integer_, n)
  st$no_replacement <- vector("list", n)
  reg.finalizer(st, stop_replacements, onexit = TRUE)
  st$who <- lapply(st$nodes, function(nd) {
    w <- node_state(nd)$who
    if (is.null(w)) list(host = "?", pid = "?") else w
  })
  for (i in seq_len(n)) {
    why <- node_unusable(st$nodes[[i]])
    if (!is.null(why))
      stop("velmoran: worker ", i, " (host ", st$who[[i]]$host, ", pid ", st$who[[i]]$pid,
           ") of this cluster cannot be used: ", why, ". Start a new cluster, or leave ",
           "the worker out (cluster = cl[-", i, "])", call. = FALSE)
  }
  version <- as.character(utils::packageVersion("velmoran"))
  st$version <- version
  calls <- lapply(seq_len(n), function(i)
    list(node = i, fun = worker_start, args = list(velmoran_lib(), threads, version)))
  # Loading the package from a network file system can take a while on a
  # healthy worker, whatever the fit's limit.
  r <- run_calls(st, calls, max(answer_limit(st), 60))
  for (i in seq_len(n)) {
    f <- r$failures[[i]]
    if (!is.null(f)) worker_failed(st, i, f$msg)
  }
  st$who <- r$values
  for (i in seq_len(n)) {
    set_node_state(st$nodes[[i]], who = st$who[[i]])
    if (!identical(st$who[[i]]$version, version))
      worker_failed(st, i, paste0("it loaded velmoran ", st$who[[i]]$version, " from ",
                                  st$who[[i]]$path, " but the master runs ", version))
  }
  st$id <- new_fit_id()
  st
}

# Shard s's arrays, for the worker that takes it over.
shard_arrays_of <- function(arrays, shard, s) split_arrays(arrays, shard, s)[[1L]]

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
