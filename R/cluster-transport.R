# Talking to the workers of a cluster with a time limit on every answer.
#
# parallel's own calls block on one socket at a time with the socket's
# timeout (30 days by default), so a stopped worker hangs the master and a
# dead one is reported only as an unreadable connection. Here every call
# is sent as one preserialised message and the replies are awaited on all
# workers at once (socketSelect() for socket nodes, MPI_Iprobe for MPI
# nodes), each within its own limit, so a worker that does not answer is
# named while the others are still read and stay in step.
#
# A message cut by an interrupt (a user's Ctrl-C while the socket was full)
# leaves the worker reading the rest of a message that never comes: such a
# node is out of step for good. The node registry remembers it, by the
# connection's session-unique id, and every later use of that node is
# refused with the reason instead of hanging.

#' @importFrom parallel clusterCall
#' @noRd
node_registry <- new.env(parent = emptyenv())

is_socket_node <- function(node) inherits(node, c("SOCKnode", "SOCK0node"))
is_mpi_node <- function(node) inherits(node, "MPInode")

node_key <- function(node) {
  if (!is_socket_node(node)) return(NULL)
  id <- attr(node$con, "conn_id")
  if (is.null(id)) NULL else format(id)
}

node_state <- function(node) {
  k <- node_key(node)
  if (is.null(k)) NULL else node_registry[[k]]
}

set_node_state <- function(node, ...) {
  k <- node_key(node)
  if (is.null(k)) return(invisible(NULL))
  s <- node_registry[[k]]
  node_registry[[k]] <- utils::modifyList(if (is.null(s)) list() else s, list(...))
  invisible(NULL)
}

# Why a node of this cluster cannot be used, or NULL.
node_unusable <- function(node) {
  s <- node_state(node)
  if (is.null(s)) return(NULL)
  if (!is.null(s$busy))
    return(paste0("an interrupt came while a message was being ", s$busy, " it, so it is ",
                  "out of step with the master"))
  s$lost
}

# ---- Time limits ------------------------------------------------------------

# The limit before the first evaluation has been timed: receiving and
# preparing a shard of 10^7 rows takes seconds; this is for a worker that
# never answers.
setup_limit <- 600

# The limit on one answer: the fit's timeout when given; otherwise twenty
# times the slowest evaluation seen so far on any worker (an evaluation
# from a cold start or at twice the points takes a few times the usual
# one), and never under a minute.
answer_limit <- function(st) {
  if (!is.null(st$timeout)) return(st$timeout)
  if (is.null(st$slowest)) return(setup_limit)
  max(60, 20 * st$slowest)
}

check_timeout <- function(timeout) {
  if (is.null(timeout)) return(NULL)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0)
    bad_input("timeout is ", format_value(timeout), " but must be a positive number of ",
              "seconds (or NULL for the automatic limit)")
  as.double(timeout)
}

# What the fit asks of the transport: the limit and what to do when a
# worker is lost: "recover" (the survivors take its shards), "replace" (a
# new worker started by parallel takes them) or "stop"; a function of the
# lost worker's host returning a cluster (whose first node takes them) is
# "replace" with the user's way of starting workers.
cluster_liveness <- function(timeout = NULL, on_worker_loss = "recover") {
  starter <- NULL
  if (is.function(on_worker_loss)) {
    starter <- on_worker_loss
    on_worker_loss <- "replace"
  }
  if (!is.character(on_worker_loss) || length(on_worker_loss) != 1L ||
      !on_worker_loss %in% c("recover", "replace", "stop"))
    bad_input("on_worker_loss is ", format_value(on_worker_loss),
              " but must be \"recover\", \"replace\", \"stop\" or a function of a host ",
              "name that starts a cluster of one worker there")
  list(timeout = check_timeout(timeout), on_worker_loss = on_worker_loss, starter = starter)
}

now <- function() proc.time()[["elapsed"]]

# ---- One message each way ---------------------------------------------------

# The call as parallel's worker loop reads it. Socket messages are
# serialised first and written at once, with the socket's timeout set to
# the limit, so that a full socket to a stopped worker fails in bounded time.
send_message <- function(node, fun, args, limit) {
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = NULL),
              tag = NULL)
  if (!is_socket_node(node)) {
    utils::getFromNamespace("sendData", "parallel")(node, msg)
    return(invisible(NULL))
  }
  bytes <- serialize(msg, NULL, xdr = !inherits(node, "SOCK0node"))
  con <- node$con
  old <- socketTimeout(con, limit)
  on.exit(socketTimeout(con, old))
  set_node_state(node, busy = "sent to")
  writeBin(bytes, con)
  set_node_state(node, busy = NULL)
  invisible(NULL)
}

receive_message <- function(node, limit) {
  if (!is_socket_node(node))
    return(utils::getFromNamespace("recvData", "parallel")(node)$value)
  con <- node$con
  old <- socketTimeout(con, limit)
  on.exit(socketTimeout(con, old))
  set_node_state(node, busy = "received from")
  v <- unserialize(con)
  set_node_state(node, busy = NULL)
  v$value
}

# Which of the nodes have a message waiting, after at most `wait` seconds.
# Socket and MPI nodes may be mixed (a socket worker started in place of a
# lost MPI one): both kinds are then polled in turn.
nodes_ready <- function(nodes, wait) {
  sock <- vapply(nodes, is_socket_node, NA)
  if (all(sock)) return(socketSelect(lapply(nodes, `[[`, "con"), timeout = wait))
  mpi <- vapply(nodes, is_mpi_node, NA)
  # A node of another kind: its receive blocks, without a limit.
  if (!all(sock | mpi)) return(rep(TRUE, length(nodes)))
  until <- now() + wait
  repeat {
    r <- logical(length(nodes))
    if (any(sock)) r[sock] <- socketSelect(lapply(nodes[sock], `[[`, "con"), timeout = 0)
    r[mpi] <- vapply(nodes[mpi], function(nd) isTRUE(Rmpi::mpi.iprobe(nd$rank, nd$RECVTAG,
                                                                        nd$comm)), NA)
    if (any(r) || now() >= until) return(r)
    Sys.sleep(0.005)
  }
}

# ---- Calls --------------------------------------------------------------------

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

# Send one call as run_calls() does, without waiting (for tests and for
# the start of a worker).
node_send <- function(node, fun, args, limit = setup_limit) send_message(node, fun, args, limit)

# Run each call (list(node, fun, args): fun the name of a worker function,
# or a function sent as it is, which then takes the ticket as its last
# argument) on its node of st$nodes; a node runs its calls in the order
# given. Returns list(values, failures): failures[[k]] is NULL or
# list(node, kind, msg) with kind "error" (the call raised an error on the
# worker), "dead" (the connection broke), "stalled" (no answer within the
# limit) or "lost" (the node was lost before). A dead or stalled node is
# marked lost in st$dead and in the node registry, and none of its later
# calls is sent; with lose = FALSE a node that does not answer in time is
# left as it is (its replies are dropped by ticket at its next use).
# absorb(k, value), when given, is applied to each value as it arrives, in
# the order of arrival, and its result is kept in its place.
run_calls <- function(st, calls, limit, lose = TRUE, timed = FALSE, absorb = NULL) {
  n <- length(calls)
  values <- vector("list", n)
  failures <- vector("list", n)
  node_of <- vapply(calls, function(cl) as.integer(cl$node), 0L)
  tickets <- numeric(n)
  done <- logical(n)
  fail_node <- function(i, kind, msg) {
    for (k in which(node_of == i & !done)) failures[[k]] <<- list(node = i, kind = kind, msg = msg)
    done[node_of == i] <<- TRUE
    if (kind %in% c("dead", "stalled") && lose) {
      st$dead[i] <- TRUE
      set_node_state(st$nodes[[i]], lost = paste0("it was lost in an earlier fit: ", msg))
    }
  }
  for (i in unique(node_of[st$dead[node_of]]))
    fail_node(i, "lost", "it was lost earlier in this fit")
  for (k in seq_len(n)) {
    if (done[k]) next
    i <- node_of[k]
    tickets[k] <- next_ticket()
    fun <- calls[[k]]$fun
    err <- tryCatch({
      if (is.function(fun)) send_message(st$nodes[[i]], fun, c(calls[[k]]$args, list(tickets[k])), limit)
      else send_message(st$nodes[[i]], worker_call, list(fun, calls[[k]]$args, tickets[k]), limit)
      NULL
    }, error = function(e) e)
    if (!is.null(err)) {
      # The message may be cut: the node is out of step whatever the cause.
      set_node_state(st$nodes[[i]], busy = NULL)
      msg <- loss_message(st, i, paste0("sending to it failed (", conditionMessage(err), ")"),
                          limit)
      fail_node(i, loss_kind(st, i), msg)
      st$dead[i] <- TRUE
      set_node_state(st$nodes[[i]], lost = paste0("it was lost in an earlier fit: ", msg))
    }
  }
  sent_at <- now()
  since <- rep(sent_at, length(st$nodes))
  repeat {
    waiting <- unique(node_of[!done])
    if (!length(waiting)) break
    wait <- max(0, min(since[waiting] + limit) - now())
    ready <- nodes_ready(st$nodes[waiting], min(0.5, wait))
    for (i in waiting[ready]) {
      k <- which(node_of == i & !done)[1L]
      v <- tryCatch(receive_message(st$nodes[[i]], limit), error = function(e) e)
      if (inherits(v, "error")) {
        set_node_state(st$nodes[[i]], busy = NULL)
        fail_node(i, "dead", loss_message(st, i, paste0(
          "its connection broke (", conditionMessage(v), ")"), limit))
        next
      }
      if (inherits(v, "try-error") || inherits(v, "velmoran_worker_error")) {
        failures[[k]] <- list(node = i, kind = "error",
                              msg = if (inherits(v, "try-error")) sub("\n$", "", as.character(v))
                                    else v$message)
      } else if (is.list(v) && identical(names(v), c("ticket", "value"))) {
        # A reply to an earlier call, left unread by an interrupt.
        if (!identical(v$ticket, tickets[k])) next
        v <- v$value
        if (inherits(v, "velmoran_worker_error")) {
          failures[[k]] <- list(node = i, kind = "error", msg = v$message)
        } else {
          values[k] <- list(if (is.null(absorb)) v else absorb(k, v))
        }
      } else {
        next
      }
      done[k] <- TRUE
      if (timed) st$slowest <- max(st$slowest, now() - since[i])
      since[i] <- now()
    }
    for (i in waiting[!ready]) {
      if (now() - since[i] >= limit) {
        if (lose) fail_node(i, "stalled", loss_message(st, i, NULL, limit))
        else done[node_of == i] <- TRUE
      }
    }
  }
  list(values = values, failures = failures)
}

loss_kind <- function(st, i) {
  state <- process_state(st$who[[i]])
  if (identical(state, "gone")) "dead" else "stalled"
}

# The state of a worker's process, when it runs on this host: "gone",
# "stopped" (as by SIGSTOP), "running", or NA (another host).
process_state <- function(who) {
  if (is.null(who$pid) || !identical(who$host, Sys.info()[["nodename"]])) return(NA_character_)
  f <- file.path("/proc", who$pid, "stat")
  if (!dir.exists("/proc/self")) return(NA_character_)
  if (!file.exists(f)) return("gone")
  s <- tryCatch(readLines(f, n = 1L, warn = FALSE), error = function(e) "")
  code <- substr(sub("^.*\\) ", "", s), 1L, 1L)
  switch(code, T = , t = "stopped", Z = , X = "gone", "running")
}

# Why the worker is taken as lost: what the transport saw, then what its
# process is doing, which tells a stopped worker from a dead one.
loss_message <- function(st, i, what, limit) {
  state <- process_state(st$who[[i]])
  # A broken connection comes a moment before a killed process has gone.
  if (!is.null(what)) {
    until <- now() + 0.5
    while (identical(state, "running") && now() < until) {
      Sys.sleep(0.01)
      state <- process_state(st$who[[i]])
    }
  }
  if (is.null(what)) {
    what <- paste0("it did not answer within ", format(signif(limit, 3)), " s (the time ",
                   "limit, see timeout =)")
    tail <- switch(state %|na|% "remote",
                   stopped = ": it is stalled, its process stopped (as by SIGSTOP)",
                   gone = ": its process has died",
                   running = ": it is stalled, its process running but not answering",
                   remote = ": it is stalled or its host unreachable")
  } else {
    tail <- switch(state %|na|% "remote",
                   stopped = "; its process is stopped (as by SIGSTOP)",
                   gone = ": the worker process has died",
                   running = "; its process is still running",
                   remote = ": the worker process has probably died")
  }
  paste0(what, tail)
}

`%|na|%` <- function(a, b) if (is.na(a)) b else a

# The fit's timeout and on_worker_loss arguments: checked, and refused
# without a cluster (they would be ignored).
fit_liveness <- function(cluster, timeout, on_worker_loss) {
  if (identical(on_worker_loss, c("recover", "replace", "stop"))) on_worker_loss <- "recover"
  lv <- cluster_liveness(timeout, on_worker_loss)
  if (is.null(cluster)) {
    if (!is.null(timeout))
      bad_input("timeout is ", format_value(timeout), " but applies only to the workers of ",
                "a cluster (cluster =)")
    if (lv$on_worker_loss != "recover")
      bad_input("on_worker_loss is ", if (is.function(on_worker_loss)) "a function"
                else format_value(on_worker_loss), " but applies only to ",
                "the workers of a cluster (cluster =)")
    return(NULL)
  }
  lv
}
