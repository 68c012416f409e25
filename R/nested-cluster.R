# Nested fits over a cluster of processes. The likelihood factorises over
# the top-level groups, and every top group's value, score and anchors are
# a function of its own rows, the parameters and its held anchors alone
# (src/agq/nested.h), so the top groups are cut into shards of whole groups,
# one per worker. Each worker keeps its shard's problem and the anchors of
# its groups; an evaluation sends the parameters and the name of the anchor
# set to hold, and each worker answers with the exact sums of its top
# groups' log-likelihoods and scores, which the master merges and rounds
# once, as the library forms its own totals: the bits of the one-process
# fit at any number of workers and any split of the top groups.
#
# Anchors are named by a counter: an evaluation that re-chooses them stores
# the new set under the next name on every worker, and the name is what the
# optimiser holds. Only the fit's last call (re = TRUE) brings the anchors
# and the effects back, put in the one-process order.

# The rows of each group of every level, top first (the bottom's are its
# sizes).
nested_group_rows <- function(counts, bottom_size) {
  L <- length(counts) + 1L
  rows <- vector("list", L)
  rows[[L]] <- as.double(bottom_size)
  for (l in rev(seq_len(L - 1L))) {
    parent <- factor(rep.int(seq_along(counts[[l]]), counts[[l]]), seq_along(counts[[l]]))
    rows[[l]] <- vapply(split(rows[[l + 1L]], parent), sum, 0)
  }
  rows
}

# The groups of every level (positions in the library's order) under the
# top groups `top`, a contiguous run.
nested_descendants <- function(counts, top) {
  L <- length(counts) + 1L
  out <- vector("list", L)
  out[[1L]] <- top
  for (l in seq_len(L - 1L)) {
    first <- cumsum(c(0L, counts[[l]]))
    g <- out[[l]]
    out[[l + 1L]] <- if (length(g)) seq.int(first[g[1L]] + 1L, first[g[length(g)] + 1L])
                     else integer(0)
  }
  out
}

# The problem of the top groups `top` (a contiguous run) of a nested
# problem in memory, and their groups at every level.
nested_subproblem <- function(prob, top) {
  groups <- nested_descendants(prob$counts, top)
  L <- length(groups)
  row_end <- cumsum(prob$bottom_size)
  b <- groups[[L]]
  rows <- if (length(b)) seq.int(row_end[b[1L]] - prob$bottom_size[b[1L]] + 1L, row_end[b[length(b)]])
          else integer(0)
  cut <- function(a) {
    if (is.null(a)) NULL else if (is.matrix(a)) a[rows, , drop = FALSE] else a[rows]
  }
  sub <- prob
  sub$X <- cut(prob$X)
  sub$y <- cut(prob$y)
  sub$trials <- cut(prob$trials)
  sub$offset <- cut(prob$offset)
  sub$Z <- lapply(prob$Z, cut)
  sub$counts <- lapply(seq_len(L - 1L), function(l) prob$counts[[l]][groups[[l]]])
  sub$bottom_size <- prob$bottom_size[b]
  list(prob = sub, groups = groups)
}

# A nested problem in memory over the workers of cl: shards of contiguous
# runs of whole top groups with about equal numbers of rows. `labels` names
# the top groups (in the library's order) in messages.
nested_over_cluster <- function(cl, prob, threads = NULL, liveness = NULL, labels = NULL) {
  check_cluster(cl)
  threads <- check_threads(threads)
  top_rows <- nested_group_rows(prob$counts, prob$bottom_size)[[1L]]
  shard <- shard_of_groups(top_rows, length(cl))
  n <- max(shard)
  st <- start_workers(cl, n, threads, liveness)
  ready <- FALSE
  on.exit(if (!ready) release_fit(st))
  tops <- split(seq_along(shard), factor(shard, seq_len(n)))
  rows <- vapply(tops, function(g) sum(top_rows[g]), 0)
  set_units(st, vapply(seq_len(n), function(s) {
    g <- range(tops[[s]])
    if (!is.null(labels)) g <- labels[g]
    paste0("shard ", s, " of ", n, " (", length(tops[[s]]), " top groups from ", g[1L], " to ",
           g[2L], ", ", rows[s], " rows)")
  }, ""), rows)
  parts <- lapply(tops, function(g) nested_subproblem(prob, g))
  index <- lapply(parts, `[[`, "groups")
  call_units(st, "worker_nested_prepare", lapply(parts, function(p) list(p$prob)))
  rm(parts)
  for (s in seq_len(n))
    st$recipe[[s]] <- list(list(fun = "worker_nested_prepare", args = local({
      g <- tops[[s]]
      function() list(nested_subproblem(prob, g)$prob)
    })))
  ready <- TRUE
  nested_remote(st, index)
}

# The remote problem: the workers' state, each shard's groups per level
# (global positions in the library's order).
nested_remote <- function(st, index) {
  e <- new.env(parent = emptyenv())
  e$st <- st
  e$index <- index
  e$token <- 0L
  structure(list(engine = e, workers = length(index)), class = "vm_nested_remote")
}

nested_release <- function(prob) {
  if (inherits(prob, "vm_nested_remote")) release_fit(prob$engine$st)
  invisible(NULL)
}

# nested_eval() over the workers. anchor: NULL or the name of a set the
# workers hold; with adapt, the anchors chosen afresh are stored under a
# new name, which is returned. With re, the anchors (as a list, the
# one-process form) and the effects of every level come back as well.
nested_eval_remote <- function(prob, par, anchor = NULL, adapt = FALSE, re = FALSE) {
  e <- prob$engine
  st <- e$st
  if (isTRUE(st$closed))
    stop("velmoran: this nested fit's workers have been released", call. = FALSE)
  if (st$broken)
    stop("velmoran: a worker of this cluster failed earlier in the fit, or a call to the ",
         "workers was interrupted; start the fit again", call. = FALSE)
  if (!is.null(anchor) && !inherits(anchor, "vm_nested_anchor_name"))
    stop("velmoran: a nested fit over workers holds its anchors on the workers", call. = FALSE)
  keep <- NULL
  if (adapt) {
    e$token <- e$token + 1L
    keep <- e$token
  }
  a <- list(par = as.double(par), held = if (!is.null(anchor)) unclass(anchor),
            adapt = isTRUE(adapt), keep = keep, re = isTRUE(re), points = prob$points)
  st$history <- c(st$history, list(list(fun = "worker_nested_evaluate", args = a)))
  acc <- new.env(parent = emptyenv())
  absorb <- function(u, v) {
    acc$sum <- if (is.null(acc$sum)) v$partial else exact_combine(list(acc$sum, v$partial))
    v$partial <- NULL
    v
  }
  n <- length(st$owner)
  res <- call_units(st, "worker_nested_evaluate", rep(list(a), n), timed = TRUE,
                    recorded = TRUE, absorb = absorb)
  totals <- cluster_totals(acc$sum)
  out <- list(loglik = totals$loglik, gradient = totals$gradient,
              anchor = if (adapt) structure(keep, class = "vm_nested_anchor_name") else anchor,
              newton = sum(vapply(res, `[[`, 0, "newton")),
              fallback = sum(vapply(res, `[[`, 0, "fallback")))
  # The top groups' values come back with every evaluation: a tolerance's
  # counts are chosen from them (nested_top_values()).
  top <- order(unlist(lapply(e$index, `[[`, 1L), use.names = FALSE))
  out$top_loglik <- unlist(lapply(res, `[[`, "top_loglik"), use.names = FALSE)[top]
  if (re) {
    gather <- function(field, l) {
      m <- do.call(rbind, lapply(res, function(v) v[[field]][[l]]))
      m[order(unlist(lapply(e$index, `[[`, l), use.names = FALSE)), , drop = FALSE]
    }
    L <- length(e$index[[1L]])
    out$anchor <- lapply(seq_len(L - 1L), function(l) gather("anchor", l))
    out$re <- lapply(seq_len(L), function(l) gather("re", l))
    out$top_score <- do.call(rbind, lapply(res, `[[`, "top_score"))[top, , drop = FALSE]
  }
  out
}

# ---- Worker side ----------------------------------------------------------

worker_nested_prepare <- function(id, prob) worker_guard({
  anchors <- new.env(parent = emptyenv())
  worker_table[[id]] <- list(prob = prob, anchors = anchors)
  list(K = length(prob$bottom_size))
})

# One evaluation of the shard at the held anchor set `held` (NULL: none);
# with adapt the fresh anchors are kept as set `keep`, and the set held
# is let go (the optimiser moves on to the fresh one; the fit's later calls
# name only the newest).
worker_nested_evaluate <- function(id, par, held, adapt, keep, re, points = NULL) worker_guard({
  w <- worker_get(id)
  prob <- if (is.null(points)) w$prob else nested_at_points(w$prob, points)
  anchor <- NULL
  if (!is.null(held)) {
    anchor <- w$anchors[[as.character(held)]]
    if (is.null(anchor)) stop("this worker holds no anchor set ", held, " of fit ", id)
  }
  r <- nested_eval(prob, par, anchor, adapt = adapt, re = re)
  if (adapt) {
    assign(as.character(keep), r$anchor, envir = w$anchors)
    old <- setdiff(ls(w$anchors), as.character(c(keep, held)))
    if (length(old)) rm(list = old, envir = w$anchors)
  }
  out <- list(partial = exact_partial(list(r$top_loglik, r$top_score)), newton = r$newton,
              fallback = r$fallback, top_loglik = r$top_loglik)
  if (re) out <- c(out, r[c("anchor", "re", "top_score")])
  out
})
