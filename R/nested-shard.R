# Nested fits of data the workers load themselves (vm_shards). Every top
# group must lie wholly within one shard; the groups below it then do too,
# since a level's groups are interactions with the level above (a/b,
# a:b). Each worker builds its shards' arrays as the fit in memory builds
# them (factor columns with the global levels, so the designs agree and the
# groups within a top group keep their order), and the master works out
# where every group of every level stands among all of them, so that the
# effects and anchors come back in the one-process order. With the same
# start values the fit has the bits of the fit of the same rows in memory
# (the default start is the fixed-effects glm solved over the workers,
# which may differ from the one in memory in the last digits).

# The fit (vm_glmm's hook for vm_shards data and a nested formula).
fit_nested_sharded <- function(call, formula, shards, cluster, threads, fam, ns, points,
                               start, control, verbose, liveness, tol = 1e-4) {
  if (!is.null(fam$parts))
    bad_input("formula: nested grouping is not available for the ", fam$family, " model")
  if (is.null(cluster))
    bad_input("data: shards (vm_shards) are read by the workers of a cluster; give ",
              "cluster = a cluster from the parallel package")
  if ("." %in% all.names(formula))
    bad_input("formula: y ~ . needs the data in memory; name the columns of the shards")
  lv <- ns$levels
  L <- length(lv)
  for (v in lv)
    if (length(v$vars) != length(unique(v$vars)) || !all(vapply(v$vars, nzchar, NA)))
      bad_input("formula: the grouping term ", v$name, " must name columns of the shards")
  M <- if (!is.null(points)) check_point_count(points, "points")
  check_cluster(cluster)
  threads <- check_threads(threads)
  top_var <- lv[[1L]]$vars
  own <- shards_of_workers(shards$n, length(cluster))
  n <- length(own)
  st <- start_workers(cluster, n, threads, liveness)
  on.exit(release_fit(st), add = TRUE)
  set_units(st, vapply(own, function(s) paste0("shards ", paste(s, collapse = ", ")), ""))
  scan_args <- lapply(own, function(s) list(shards, s, all.vars(formula), top_var))
  scan <- call_units(st, "worker_scan", scan_args)
  for (u in seq_len(n))
    st$recipe[[u]] <- list(list(fun = "worker_scan", args = scan_args[[u]]))
  by_shard <- unlist(lapply(scan, `[[`, "levels"), recursive = FALSE)
  levels <- merge_levels(by_shard[order(unlist(own))])
  check_group_types(scan, own, top_var)
  check_whole_groups(scan, own, top_var)
  build_args <- list(formula, fam$name, levels, if (is.null(M)) 3L else M)
  built <- call_units(st, "worker_nested_build", rep(list(build_args), n))
  for (u in seq_len(n))
    st$recipe[[u]] <- c(st$recipe[[u]], list(list(fun = "worker_nested_build", args = build_args)))
  q <- built[[1L]]$q
  terms <- built[[1L]]$terms
  reg <- native_families()[[match(fam$name, family_names())]]
  if (any(q > 3L) || sum(q) > 8L || q[L] > reg$max_dims)
    bad_input("formula: nested quadrature takes up to 3 effects per level and 8 in all (",
              min(3L, reg$max_dims), " at the bottom for the ", fam$family, " family); ",
              "this formula has ", paste(q, collapse = ", "))
  if (!fam$offset && any(vapply(built, `[[`, NA, "has_offset")))
    bad_input("formula: offsets are not available for the ", fam$family, " family")
  where <- nested_global_order(built, lv)
  prob <- nested_remote(st, where$index)
  st$rows <- vapply(built, function(b) as.double(b$nobs), 0)

  xnames <- built[[1L]]$xnames
  beta0 <- nested_shard_glm(st, fam$name, length(xnames))
  names_of <- vapply(lv, `[[`, "", "name")
  by_par <- rev(seq_len(L))
  names_theta <- c(xnames, unlist(lapply(by_par, function(l) factor_names(names_of[l], q[l]))),
                   vapply(fam$extras, function(e) e$theta, ""))
  extras <- vapply(fam$extras, function(e) {
    v <- tryCatch(e$start(beta0$moments), error = function(err) 0)
    if (is.finite(v)) v else 0
  }, 0)
  theta0 <- nested_start(beta0$beta, q, extras, names_theta, start)
  ctl <- utils::modifyList(list(eval.max = 400L, iter.max = 300L), control)
  fit <- nested_estimate(prob, theta0, q, M, tol, ctl, verbose)
  p <- length(xnames)
  const <- exact_sum(vapply(built, `[[`, 0, "const"))
  out <- nested_fit_fields(fam, fit, names_theta, p, q, terms, names_of, where$labels,
                           lapply(seq_len(L), function(l)
                             match(seq_along(where$labels[[l]]), where$code[[l]])),
                           lapply(lv, function(v) if (!identical(v$lhs, 1)) list(lhs = v$lhs)),
                           ns, const)
  structure(c(list(call = call), out$fields, list(
    nobs = sum(vapply(built, `[[`, 0, "nobs")), formula = formula,
    # The rows stay in the shards: the methods that need them say so.
    sharded = list(shards = shards, xlevels = levels))),
    class = c("vm_nested_sharded", if (!out$intercepts) "vm_nested_levels", "vm_nested_fit",
              "vm_fit"))
}

# The fixed-effects glm by iteratively reweighted least squares over the
# workers (worker_irls), from glm's starting means; its coefficients and
# the moments the families' extra parameters start from.
nested_shard_glm <- function(st, kind, p) {
  irls <- function(beta) {
    r <- call_units(st, "worker_irls", rep(list(list(beta, kind)), length(st$owner)))
    add <- function(nm) Reduce(`+`, lapply(r, `[[`, nm))
    list(xtwx = add("xtwx"), xtwz = add("xtwz"), dev = add("dev"), mu2 = add("mu2"),
         excess = add("excess"))
  }
  beta <- NULL
  dev_old <- Inf
  for (it in seq_len(25L)) {
    r <- irls(beta)
    b <- tryCatch(solve(r$xtwx, r$xtwz), error = function(e) NULL)
    if (is.null(b)) break
    beta <- drop(b)
    if (abs(r$dev - dev_old) <= 1e-8 * (abs(r$dev) + 0.1)) break
    dev_old <- r$dev
  }
  if (is.null(beta)) beta <- numeric(p)
  r <- irls(beta)
  list(beta = beta, moments = list(mu2 = r$mu2, excess = r$excess))
}

# Where the groups of every level stand among all shards' groups. Each
# shard reports, per level and in its own library order, the groups'
# labels and the codes of the level's grouping columns. A level's factor
# orders its groups as interaction() does (the first column fastest); the
# library orders the groups of a level by those of the levels above, then
# by the level's own factor. Returns per shard the global library
# positions of its groups (index[[u]][[l]]), and per level the labels in
# factor order and the factor code of each group in library order (`code`,
# as nested_tree_layout()'s `order`).
nested_global_order <- function(built, lv) {
  L <- length(lv)
  n <- length(built)
  keys <- lapply(seq_len(L), function(l)
    do.call(rbind, lapply(built, function(b) b$keys[[l]])))
  labels <- lapply(seq_len(L), function(l)
    unlist(lapply(built, function(b) b$labels[[l]]), use.names = FALSE))
  text <- function(k, vars) do.call(paste, c(unname(as.list(k[vars])), sep = "\r"))
  code <- lapply(seq_len(L), function(l) {
    o <- do.call(order, unname(rev(as.list(keys[[l]]))))
    c <- integer(length(o))
    c[o] <- seq_along(o)
    c
  })
  pos <- lapply(seq_len(L), function(l) {
    by <- lapply(seq_len(l), function(k)
      code[[k]][match(text(keys[[l]], lv[[k]]$vars), text(keys[[k]], lv[[k]]$vars))])
    o <- do.call(order, by)
    r <- integer(length(o))
    r[o] <- seq_along(o)
    r
  })
  counts <- lapply(seq_len(L), function(l) vapply(built, function(b) length(b$labels[[l]]), 0L))
  index <- lapply(seq_len(n), function(u) lapply(seq_len(L), function(l) {
    from <- sum(counts[[l]][seq_len(u - 1L)])
    pos[[l]][from + seq_len(counts[[l]][u])]
  }))
  list(index = index,
       labels = lapply(seq_len(L), function(l) labels[[l]][order(code[[l]])]),
       code = lapply(seq_len(L), function(l) {
         c <- integer(length(code[[l]]))
         c[pos[[l]]] <- code[[l]]
         c
       }))
}

# ---- Worker side ----------------------------------------------------------

# Second pass: the shard's nested problem, built as fit_nested() builds it
# in memory, with the factor columns on their global levels.
worker_nested_build <- function(id, formula, kind, levels, points) worker_guard({
  w <- worker_get(id)
  d <- w$raw
  for (v in names(levels)) d[[v]] <- factor(d[[v]], levels = levels[[v]])
  env <- environment(formula)
  fam <- family_object(kind)
  lv <- nested_structure(find_bars(formula[[3L]]))$levels
  fixed <- drop_bars(formula[[3L]])
  if (is.null(fixed)) fixed <- 1
  ff <- stats::as.formula(call("~", formula[[2L]], fixed), env = env)
  mf <- stats::model.frame(ff, d, na.action = stats::na.pass, drop.unused.levels = FALSE)
  X <- strip_rownames(stats::model.matrix(stats::terms(mf), mf))
  storage.mode(X) <- "double"
  off <- stats::model.offset(mf)
  r <- fam$response(stats::model.response(mf), what = deparse1l(formula[[2L]]))
  ids <- nested_level_ids(lv, d, env)
  lay <- nested_tree_layout(ids)
  Zs <- lapply(lv, nested_level_design, d = d, env = env)
  o <- lay$ord
  has_offset <- !is.null(off) && any(off != 0)
  offset <- if (fam$offset && has_offset) as.double(off[o])
  prob <- nested_problem(kind, X[o, , drop = FALSE],
                         if (is.integer(r$y)) r$y[o] else as.double(r$y[o]),
                         if (fam$trials) as.integer(r$trials[o]), offset, lay, points,
                         Z = lapply(Zs, function(z) if (!is.null(z)) z[o, , drop = FALSE]))
  worker_table[[id]] <- list(prob = prob, anchors = new.env(parent = emptyenv()),
                             arrays = list(X = prob$X, y = prob$y, trials = prob$trials,
                                           offset = offset))
  # Each group's grouping columns, as numbers that order as its factor's
  # levels do (codes of the global levels, or the ids themselves).
  first <- lapply(ids, function(f) match(seq_len(nlevels(f)), as.integer(f)))
  keys <- lapply(seq_along(lv), function(l) {
    rows <- first[[l]][lay$order[[l]]]
    as.data.frame(stats::setNames(lapply(lv[[l]]$vars, function(v) {
      x <- d[[v]][rows]
      if (is.factor(x)) as.integer(x) else as.double(x)
    }), lv[[l]]$vars))
  })
  list(q = vapply(Zs, function(z) if (is.null(z)) 1L else ncol(z), 1L),
       terms = lapply(Zs, function(z) if (is.null(z)) "(Intercept)" else colnames(z)),
       xnames = colnames(X), nobs = nrow(X), const = fam$constant(r$y, r$trials),
       has_offset = has_offset, keys = keys,
       labels = lapply(seq_along(lv), function(l) levels(ids[[l]])[lay$order[[l]]]))
})

# ---- Methods that need the rows -------------------------------------------

# The rows of a fit of vm_shards data stay with the shards, so the methods
# that read them stop with a message rather than a failure inside.
shard_rows_needed <- function(what) {
  stop("velmoran: ", what, " needs the rows of the fit, which stay in the shards of this ",
       "nested fit (data = vm_shards(...)); fit the rows in memory for it", call. = FALSE)
}

#' @export
fitted.vm_nested_sharded <- function(object, ...) shard_rows_needed("fitted()")

#' @export
residuals.vm_nested_sharded <- function(object, ...) shard_rows_needed("residuals()")

#' @export
predict.vm_nested_sharded <- function(object, ...) shard_rows_needed("predict()")

#' @export
simulate.vm_nested_sharded <- function(object, ...) shard_rows_needed("simulate()")

#' @export
profile.vm_nested_sharded <- function(fitted, ...) shard_rows_needed("profile()")

#' @export
confint.vm_nested_sharded <- function(object, parm, level = 0.95, method = c("Wald", "profile"),
                                      ...) {
  if (identical(check_ci_method(method), "profile"))
    shard_rows_needed("confint(method = \"profile\")")
  NextMethod()
}
