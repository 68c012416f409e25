# Calls to the shards of a fit over a cluster, and what happens when the
# worker holding one is lost: its shards go to another worker (or a new one)
# and are brought to the state they had.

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
