# Data that the workers load themselves. The master holds only the formula
# and what keeps the shards' design matrices alike: the levels of every
# factor, gathered from the workers in a first cheap pass. Each worker then
# builds its shard's arrays, orders its rows by the global group index and
# prepares its problem. The totals are exact sums, which do not depend on
# the order of the groups, and the master puts any per-group values it asks
# for back into the global group order, so a shard may hold any set of
# whole groups.

#' Shards of a data set that the workers load themselves
#'
#' Describes a data set held in pieces, so that a fit over a cluster (see
#' \code{\link{vm_cluster}}) never brings it into the master process: each
#' worker reads its own shards. Pass the result as \code{data} to
#' \code{vm_glmm()} together with \code{cluster} (the two-part model takes
#' its data in memory). The formula may use only columns of the shards;
#' \code{y ~ .} and a grouping expression other than a column name are
#' refused. Start values come from the fixed-effects glm solved by IRLS over
#' the workers, so a fit from its default start may differ from the
#' in-memory fit in the last digits; with the same \code{start} the two are
#' bit-identical. A rank-deficient fixed-effects design is not reduced as
#' in memory: give a design of full rank.
#'
#' A zero-inflated or hurdle fit reads the zero part's formula \code{zi} on
#' the workers as well; a row missing a variable of either formula is left
#' out, as \code{na.omit} would. An ordinal response must be an ordered
#' factor with the same levels in every shard (so an \code{.rds} file or a
#' function: a CSV file holds no order); a shard may lack some categories,
#' but every category must occur in some shard. Start values of the zero
#' part and of the thresholds come from the counts summed over the workers.
#'
#' With more shards than workers, worker \code{w} takes shards \code{w},
#' \code{w + W}, \code{w + 2W}, ... (W workers) and appends them. Every group
#' must lie wholly within one shard.
#'
#' @param source a character vector of file paths, one per shard, readable
#'   on the workers' hosts (\code{.rds} files holding a data frame, or
#'   \code{.csv} files read by \code{utils::read.csv}); or a function of the
#'   shard index returning that shard's data frame, called on the worker
#'   (it must not rely on objects of the master's session other than those
#'   in its own environment, which is sent along with it).
#' @param n number of shards when \code{source} is a function.
#' @param ... further arguments to \code{utils::read.csv} for CSV files.
#' @return An object of class \code{"vm_shards"}.
#' @examples
#' \dontrun{
#' files <- sprintf("/data/visits-%03d.rds", 1:100)
#' cl <- parallel::makePSOCKcluster(hosts)
#' fit <- vm_glmm(visit ~ age + (1 | patient), data = vm_shards(files),
#'                family = "poisson", cluster = cl, threads = 8)
#' }
#' @export
vm_shards <- function(source, n = NULL, ...) {
  if (is.function(source)) {
    if (is.null(n)) bad_input("n must give the number of shards when source is a function")
    n <- check_count(n, "n", min = 1L)
    return(structure(list(fun = source, paths = NULL, n = n, read_args = list(...)),
                     class = "vm_shards"))
  }
  if (!is.character(source) || length(source) == 0L || anyNA(source))
    bad_input("source must be file paths (one per shard) or a function of the shard ",
              "index; it is ", format_class(source))
  if (!is.null(n) && !identical(as.integer(n), length(source)))
    bad_input("n is ", format_value(n), " but source names ", length(source), " files")
  ext <- file_type(source)
  bad <- which(!ext %in% c("rds", "csv"))
  if (length(bad))
    bad_input("source: shard file ", source[bad[1L]], " is neither .rds nor .csv")
  structure(list(fun = NULL, paths = source, n = length(source), read_args = list(...)),
            class = "vm_shards")
}

#' @export
print.vm_shards <- function(x, ...) {
  cat("velmoran shards:", x$n, if (is.null(x$fun)) "files" else "calls of a function", "\n")
  if (!is.null(x$paths)) cat(paste0("  ", utils::head(x$paths, 5L)), sep = "\n")
  if (x$n > 5L && !is.null(x$paths)) cat("  ...\n")
  invisible(x)
}

file_type <- function(path) tolower(sub(".*\\.", "", basename(path)))

# Shards of each of W workers: worker w takes w, w + W, ...
shards_of_workers <- function(n, W) {
  W <- min(n, W)
  lapply(seq_len(W), function(w) seq.int(w, n, by = W))
}

# ---- Worker side ----------------------------------------------------------

# One shard's raw data frame, read on the worker.
read_shard <- function(shards, s) {
  d <- if (!is.null(shards$fun)) {
    shards$fun(s)
  } else {
    path <- shards$paths[s]
    if (!file.exists(path)) stop("shard file ", path, " does not exist on this host")
    if (file_type(path) == "rds") readRDS(path)
    else do.call(utils::read.csv, c(list(path), shards$read_args))
  }
  if (!is.data.frame(d)) stop("shard ", s, " is not a data frame but ", format_class(d))
  d
}

# First pass: read the worker's shards, keep the rows that are complete in
# the model's variables, and report the factor levels and the groups.
worker_scan <- function(id, shards, which, vars, group_var) worker_guard({
  complete <- vector("list", length(which))
  parts <- lapply(seq_along(which), function(k) {
    s <- which[k]
    d <- read_shard(shards, s)
    miss <- setdiff(vars, names(d))
    if (length(miss))
      stop("shard ", s, " has no column ", paste(miss, collapse = ", "))
    d <- d[vars]
    complete[[k]] <<- stats::complete.cases(d)
    d[complete[[k]], , drop = FALSE]
  })
  shard_of_row <- rep.int(which, vapply(parts, nrow, 0L))
  d <- do.call(rbind, parts)
  rownames(d) <- NULL
  level_info <- function(v) {
    if (is.factor(v)) list(sorted = FALSE, levels = levels(v), used = levels(droplevels(v)),
                           ordered = is.ordered(v))
    else if (is.character(v)) list(sorted = TRUE, levels = unique(v), used = unique(v))
  }
  lev <- lapply(parts, function(p) Filter(Negate(is.null), lapply(p, level_info)))
  g <- d[[group_var]]
  worker_table[[id]] <- list(raw = d, which = which, complete = complete)
  list(levels = lev, groups = lapply(which, function(s) unique(g[shard_of_row == s])),
       group_kind = vapply(parts, function(p) id_kind(p[[group_var]]), ""))
})

# Second pass: the design arrays with the global factor levels, rows in
# global group order, and the problem prepared from them.
worker_build <- function(id, formula, kind, levels, group_levels, nodes, weights,
                         intercept, zi = NULL) worker_guard({
    w <- worker_get(id)
    a <- shard_arrays(formula, w$raw, kind, levels, group_levels, zi)
    a$intercept <- intercept
    # As the in-memory fit passes them: no Z for a random intercept, a
    # vector for a single slope, the N x 2 matrix for two effects.
    Z <- if (a$dims == 1L && a$intercept) NULL
         else if (a$dims == 1L) unname(a$Z[, 1L]) else unname(a$Z)
    arrays <- list(csize = a$csize, X = a$X, y = a$y, trials = a$trials,
                   offset = a$offset, Z = Z, X2 = a$X2, offset2 = a$offset2,
                   categories = a$categories)
    prob <- do.call(vm_problem, c(list(kind, dims = a$dims), arrays))
    worker_table[[id]] <- list(prob = prob, arrays = arrays, nodes = nodes,
                               weights = weights, groups = a$groups, order = a$order,
                               which = w$which, complete = w$complete, kind = kind,
                               Z = a$Z)
    list(K = prob$K, npar = prob$npar, groups = a$groups, dims = a$dims,
         xnames = colnames(a$X), znames = colnames(a$Z),
         x2names = if (!is.null(zi)) colnames(a$X2), y_levels = a$y_levels, counts = a$counts,
         zz = colSums(a$Z^2),
         intercept = a$intercept,
         nobs = length(a$y), const = a$const)
  })

# The arrays of one shard. Factor columns take the global levels (so every
# shard has the same design columns, whichever levels it holds); the group
# index is the position of the group among all groups. A zero part's design
# and offset come from `zi` over the same rows.
shard_arrays <- function(formula, d, kind, levels, group_levels, zi = NULL) {
  for (v in names(levels))
    d[[v]] <- factor(d[[v]], levels = levels[[v]], ordered = is.ordered(d[[v]]))
  rhs <- formula[[3L]]
  pb <- parse_bar(rhs)
  fixed_rhs <- drop_bars(rhs)
  if (is.null(fixed_rhs)) fixed_rhs <- 1
  env <- environment(formula)
  ff <- stats::as.formula(call("~", formula[[2L]], fixed_rhs), env = env)
  mf <- stats::model.frame(ff, d, na.action = stats::na.pass, drop.unused.levels = FALSE)
  X <- stats::model.matrix(stats::terms(mf), mf)
  off <- stats::model.offset(mf)
  rf <- stats::as.formula(call("~", pb$re_rhs), env = env)
  Z <- stats::model.matrix(rf, stats::model.frame(rf, d, na.action = stats::na.pass,
                                                  drop.unused.levels = FALSE))
  g <- eval(pb$group_expr, d, env)
  gi <- match(as.character(g), group_levels)
  o <- order(gi)
  gi <- gi[o]
  groups <- unique(gi)
  fam <- family_object(kind)
  what <- deparse1l(formula[[2L]])
  r <- if (isTRUE(fam$ordinal)) ordinal_categories(stats::model.response(mf), what = what)
       else fam$response(stats::model.response(mf), what = what)
  if (isTRUE(fam$ordinal)) {
    # The thresholds take the intercept's place.
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  }
  X <- X[o, , drop = FALSE]
  storage.mode(X) <- "double"
  Z <- Z[o, , drop = FALSE]
  storage.mode(Z) <- "double"
  dims <- ncol(Z)
  X2 <- off2 <- NULL
  if (!is.null(zi)) {
    mf2 <- stats::model.frame(zi, d, na.action = stats::na.pass, drop.unused.levels = FALSE)
    X2 <- stats::model.matrix(stats::terms(mf2), mf2)[o, , drop = FALSE]
    storage.mode(X2) <- "double"
    off2 <- stats::model.offset(mf2)
    if (!is.null(off2)) off2 <- as.double(off2)[o]
  }
  list(X = X, Z = Z, y = r$y[o], trials = if (fam$trials) r$trials[o], order = o,
       X2 = X2, offset2 = off2, y_levels = r$levels,
       categories = if (isTRUE(fam$ordinal)) length(r$levels),
       counts = if (isTRUE(fam$ordinal)) tabulate(r$y, length(r$levels)),
       offset = if (fam$offset) (if (is.null(off)) numeric(nrow(X)) else as.double(off)[o]),
       csize = as.integer(tabulate(match(gi, groups), length(groups))),
       groups = groups, dims = dims, const = fam$constant(r$y, r$trials))
}

# Sums of the fixed-effects weighted least squares pieces at beta (one step
# of the glm's iteratively reweighted least squares; beta NULL starts from
# glm's starting means), for the start values.
worker_irls <- function(id, beta, kind) worker_guard({
  w <- worker_get(id)
  a <- w$arrays
  off <- if (is.null(a$offset)) 0 else a$offset
  fam <- family_object(kind)$start_glm
  n <- if (is.null(a$trials)) rep(1, length(a$y)) else a$trials
  yy <- if (is.null(a$trials)) a$y else ifelse(n > 0, a$y / n, 0)
  if (is.null(beta)) {
    mu <- if (is.null(a$trials)) a$y + 0.1 else (n * yy + 0.5) / (n + 1)
    eta <- fam$linkfun(mu)
  } else {
    eta <- drop(a$X %*% beta) + off
    mu <- fam$linkinv(eta)
  }
  dmu <- fam$mu.eta(eta)
  wt <- n * dmu^2 / fam$variance(mu)
  z <- eta - off + (yy - mu) / dmu
  Z <- if (is.null(a$Z)) matrix(1, length(a$y), 1L) else as.matrix(a$Z)
  # For a zero part: the observed zeros, those the count means give and the
  # zero part's offset, summed.
  zeros <- if (!is.null(a$X2))
    c(observed = sum(a$y == 0), expected = sum(exp(-mu)),
      offset = if (is.null(a$offset2)) 0 else sum(a$offset2))
  list(xtwx = crossprod(a$X, wt * a$X), xtwz = crossprod(a$X, wt * z),
       dev = sum(fam$dev.resids(yy, mu, n)), mu2 = sum((n * mu)^2),
       excess = sum((a$y - n * mu)^2 - n * mu), zz = colSums(Z^2), zeros = zeros)
})

# Numbers and text are the two kinds of group ids: integer and double ids
# name the same groups, as do factor levels and strings.
id_kind <- function(v) {
  if (is.factor(v) || is.character(v)) "text"
  else if (is.numeric(v) || is.logical(v)) "number"
  else class(v)[1L]
}

# ---- Master side ----------------------------------------------------------

# Variables of a formula that a shard must hold.
formula_vars <- function(formula) all.vars(formula)

# Load the shards on the workers and prepare their problems: the engine
# over them, with what the fit needs from the data (group levels, column
# names, the likelihood constant and the number of rows).
sharded_engine <- function(cl, formula, shards, kind, gh, threads = NULL, liveness = NULL,
                           zi = NULL) {
  nodes <- gh$nodes
  weights <- gh$weights
  check_cluster(cl)
  threads <- check_threads(threads)
  pb <- parse_bar(formula[[3L]])
  if (!is.name(pb$group_expr))
    bad_input("formula: with data = vm_shards(...) the grouping factor must be a column ",
              "name, not ", deparse1l(pb$group_expr))
  group_var <- as.character(pb$group_expr)
  vars <- unique(c(formula_vars(formula), if (!is.null(zi)) formula_vars(zi)))
  own <- shards_of_workers(shards$n, length(cl))
  n <- length(own)
  st <- start_workers(cl, n, threads, liveness)
  # Registered before the first call that leaves data on a worker.
  ready <- FALSE
  on.exit(if (!ready) release_fit(st))
  set_units(st, vapply(own, function(s) paste0("shards ", paste(s, collapse = ", ")), ""))
  scan_args <- lapply(own, function(s) list(shards, s, vars, group_var))
  scan <- call_units(st, "worker_scan", scan_args)
  for (u in seq_len(n))
    st$recipe[[u]] <- list(list(fun = "worker_scan", args = scan_args[[u]]))
  # Levels by shard, in shard order, as rbind() of the shards would meet them.
  by_shard <- unlist(lapply(scan, `[[`, "levels"), recursive = FALSE)
  levels <- merge_levels(by_shard[order(unlist(own))])
  check_group_types(scan, own, group_var)
  check_whole_groups(scan, own, group_var)
  all_groups <- unlist(lapply(scan, function(v) unlist(v$groups, use.names = FALSE)),
                       use.names = FALSE)
  group_levels <- if (group_var %in% names(levels)) {
    levels[[group_var]]
  } else {
    as.character(sort(unique(all_groups)))
  }
  # A random intercept alone, (1 | g), is told by the formula, as in memory.
  rt <- stats::terms(stats::as.formula(call("~", pb$re_rhs)))
  intercept <- attr(rt, "intercept") == 1L && length(attr(rt, "term.labels")) == 0L
  build_args <- list(formula, kind, levels, group_levels, nodes, weights, intercept, zi)
  built <- call_units(st, "worker_build", rep(list(build_args), n))
  for (u in seq_len(n))
    st$recipe[[u]] <- c(st$recipe[[u]], list(list(fun = "worker_build", args = build_args)))
  # Groups are numbered among those that have rows (a factor may carry
  # levels no shard uses, as droplevels() would drop them in one process).
  present <- sort(unique(unlist(lapply(built, `[[`, "groups"), use.names = FALSE)))
  groups <- lapply(built, function(b) match(b$groups, present))
  group_levels <- group_levels[present]
  st$labels <- vapply(seq_len(n), function(i) {
    paste0(st$labels[[i]], " (", length(groups[[i]]), " groups, ", built[[i]]$nobs, " rows)")
  }, "")
  st$rows <- vapply(built, function(b) as.double(b$nobs), 0)
  eng <- engine_over(st, built, nodes, weights, index = groups)
  eng$data <- list(levels = levels, group_levels = group_levels, group_name = group_var,
                   xnames = built[[1L]]$xnames, znames = built[[1L]]$znames,
                   x2names = built[[1L]]$x2names, y_levels = built[[1L]]$y_levels,
                   counts = Reduce(`+`, lapply(built, `[[`, "counts")),
                   zz = Reduce(`+`, lapply(built, `[[`, "zz")),
                   dims = built[[1L]]$dims, intercept = built[[1L]]$intercept,
                   nobs = sum(vapply(built, `[[`, 0L, "nobs")),
                   const = exact_sum(vapply(built, `[[`, 0, "const")))
  eng$irls <- function(beta) {
    r <- eng$call_workers("worker_irls", list(beta, kind))
    add <- function(nm) Reduce(`+`, lapply(r, `[[`, nm))
    list(xtwx = add("xtwx"), xtwz = add("xtwz"), dev = add("dev"), mu2 = add("mu2"),
         excess = add("excess"), zz = add("zz"), zeros = add("zeros"))
  }
  ready <- TRUE
  eng
}

# Union of the factor levels reported for the shards: character columns
# sorted, as factor() sorts them in one process; factor columns in the
# order of first appearance, as rbind() of the shards joins them, less the
# levels no complete row uses, as the model frame drops them.
merge_levels <- function(per_shard) {
  vars <- unique(unlist(lapply(per_shard, names)))
  stats::setNames(lapply(vars, function(v) {
    have <- Filter(Negate(is.null), lapply(per_shard, `[[`, v))
    if (any(vapply(have, function(h) isTRUE(h$ordered), NA))) {
      # An order of the categories is not merged from pieces: every shard
      # must give the same.
      lv <- lapply(have, `[[`, "levels")
      if (!all(vapply(lv, identical, NA, lv[[1L]])))
        bad_input("data: the ordered factor ", v, " has levels ",
                  paste(lv[[1L]], collapse = " < "), " in one shard but ",
                  paste(Find(function(l) !identical(l, lv[[1L]]), lv), collapse = " < "),
                  " in another; give it the same levels in every shard")
    }
    l <- unique(unlist(lapply(have, `[[`, "levels"), use.names = FALSE))
    l <- l[l %in% unlist(lapply(have, `[[`, "used"), use.names = FALSE)]
    if (any(vapply(have, `[[`, NA, "sorted"))) sort(l) else l
  }), vars)
}

# Every group within one shard: a group reported by two shards stops the fit
# naming it and them.
check_whole_groups <- function(scan, own, group_var) {
  g <- unlist(lapply(scan, function(v) lapply(v$groups, as.character)), recursive = FALSE)
  s <- unlist(own)
  where <- rep.int(s, lengths(g))
  flat <- unlist(g, use.names = FALSE)
  dup <- which(duplicated(flat))
  if (length(dup)) {
    bad <- flat[dup[1L]]
    in_shards <- sort(unique(where[flat == bad]))
    bad_input("data: group ", bad, " of ", group_var, " lies in shards ",
              paste(in_shards, collapse = " and "),
              "; every group must lie wholly within one shard")
  }
}

# Group ids of one kind in every shard. Ids that are numbers in one shard
# and text in another have no order in common (1, 2, 10 against "1", "10",
# "2"), and a text id such as "01" may or may not mean the number 1: such
# shards are refused, naming them.
check_group_types <- function(scan, own, group_var) {
  kind <- unlist(lapply(scan, `[[`, "group_kind"), use.names = FALSE)
  s <- unlist(own)
  kinds <- unique(kind[order(s)])
  if (length(kinds) < 2L) return(invisible(NULL))
  what <- vapply(kinds, function(k) {
    paste0(if (k == "text") "text (character or factor)" else if (k == "number") "numbers"
           else k, " in shards ", paste(sort(s[kind == k]), collapse = ", "))
  }, "")
  bad_input("data: the group ids of ", group_var, " are ", paste(what, collapse = " but "),
            "; give them one type in every shard")
}

# ---- The fit --------------------------------------------------------------

# vm_glmm() with data = vm_shards(...): the fitting loop of the in-memory
# fit over the sharded engine. The start values come from the same
# fixed-effects glm, solved by iteratively reweighted least squares with
# the sums taken over the workers.
fit_sharded <- function(call, formula, shards, cluster, threads, fam, rule = "AGQ",
                        points = NULL, tol = NULL, start = NULL, optimizer = "nlminb",
                        control = list(), verbose = FALSE, liveness = NULL, zi = NULL,
                        ...) {
  kind <- fam$name
  if (isTRUE(fam$inflated)) check_zero_formula(zi)
  if (!is.null(fam$parts))
    bad_input("data: the two-part model takes its data in memory; shards ",
              "(vm_shards) are available for vm_glmm()")
  if (is.null(cluster))
    bad_input("data: shards (vm_shards) are read by the workers of a cluster; give ",
              "cluster = a cluster from the parallel package")
  if (rule != "AGQ") bad_input("rule: fits over a cluster use rule = \"AGQ\"")
  if (!inherits(formula, "formula") || length(formula) != 3L)
    bad_input("formula must be a two-sided formula such as y ~ x + (1 | g)")
  if ("." %in% all.names(formula) || "." %in% all.names(zi))
    bad_input("formula: y ~ . needs the data in memory; name the columns of the shards")
  pb <- parse_bar(formula[[3L]])
  # The number of effects decides the default points, so it is read from
  # the formula before any shard is read.
  tt <- stats::terms(stats::as.formula(call("~", pb$re_rhs)))
  dims0 <- attr(tt, "intercept") + length(attr(tt, "term.labels"))
  if (dims0 > max_product_effects)
    bad_input("formula: the term (", deparse1l(pb$bar), ") gives ", dims0, " random effects; ",
              "fits of data held by the workers take at most ", max_product_effects)
  # With tol (and no points) each group gets its own rung of the ladder.
  M <- if (!is.null(tol) && is.null(points)) NULL
       else if (is.null(points)) default_points("AGQ", dims0)
       else check_points(points, "AGQ", dims0, 1L)
  gh <- gauss_hermite(if (is.null(M)) 1L else M)
  eng <- sharded_engine(cluster, formula, shards, kind, gh, threads, liveness = liveness,
                        zi = zi)
  # The workers keep their shards after a successful fit, for fitted() and
  # residuals(); a failed fit releases them.
  done <- FALSE
  on.exit(if (!done) eng$close())
  info <- eng$data
  dims <- info$dims
  if (dims > max_product_effects)
    bad_input("formula: the term (", deparse1l(pb$bar), ") gives ", dims, " random effects; ",
              "fits of data held by the workers take at most ", max_product_effects)
  if (is.null(M)) {
    M <- new_rungs(tol, dims)
    eng <- rungs_over_workers(eng, dims, M)
  }
  re_form <- if (dims == 1L) (if (info$intercept) "intercept" else "slope")
             else if (pb$uncorrelated) "uncorrelated" else "correlated"
  zi_names <- if (!is.null(zi)) paste0("zi~", info$x2names)
  if (isTRUE(fam$ordinal)) {
    check_categories_observed(info$counts, info$y_levels, deparse1l(formula[[2L]]))
    beta0 <- ordinal_start(fam, info$y_levels, info$counts, info$xnames)
    layout <- param_layout(fam, dims, re_form, names(beta0))
    zs <- sqrt(info$zz / info$nobs)
    st <- list(theta0 = start_values(fam, dims, re_form, beta0, zs, list(), layout$names),
               zscale = zs)
  } else {
    layout <- param_layout(fam, dims, re_form, c(info$xnames, zi_names))
    st <- shard_start(eng, fam, dims, re_form, info, layout$names)
  }
  theta0 <- use_start(start, st$theta0)
  upper <- theta_upper(fam, layout)
  es <- list(setup = list(model = kind, dims = dims, shards = shards, formula = formula,
                          liveness = liveness),
             arrays = NULL, rule = "AGQ", points = M, cluster = cluster, threads = threads,
             layout = layout, upper = upper, control = control, re_form = re_form)
  fit <- fit_engine(es, theta0, optimizer, control, verbose, start_given = !is.null(start),
                    zscale = st$zscale, re_terms = info$znames, levels = info$group_levels,
                    eng = eng)
  done <- TRUE
  p1 <- length(info$xnames)
  extra <- if (!is.null(zi)) list(p1 = p1, p_zi = length(zi_names))
           else if (isTRUE(fam$ordinal))
             list(p1 = p1, y_levels = info$y_levels, fixef_idx = seq_len(p1),
                  thresholds = stats::setNames(p1 + seq_along(info$y_levels[-1L]),
                                               threshold_names(info$y_levels)))
  fit <- new_vm_fit(fit, fam, call, es, list(terms = info$znames, dims = dims, form = re_form),
             group_name = info$group_name, ngroups = eng$K, nobs = info$nobs, p = layout$p,
             const = info$const, formula = formula,
             xlevels = info$levels[intersect(names(info$levels), all.vars(formula[[3L]]))],
             remote = structure(c(eng$remote, list(shards = shards, cluster = cluster,
                                                   threads = threads)), class = "vm_remote"))
  fit[names(extra)] <- extra
  fit
}

# Start values as the in-memory fit takes them: the fixed-effects glm
# (here by IRLS over the workers, from glm's own starting means), a
# standard deviation of 0.5 over the root mean square of each column of Z,
# and for the negative binomial the moment estimate of the size.
shard_start <- function(eng, fam, dims, re_form, info, names) {
  beta <- NULL
  dev_old <- Inf
  for (it in seq_len(25L)) {
    r <- eng$irls(beta)
    b <- tryCatch(solve(r$xtwx, r$xtwz), error = function(e) NULL)
    if (is.null(b)) break
    beta <- drop(b)
    if (abs(r$dev - dev_old) <= 1e-8 * (abs(r$dev) + 0.1)) break
    dev_old <- r$dev
  }
  r <- eng$irls(if (is.null(beta)) numeric(length(info$xnames)) else beta)
  beta0 <- if (is.null(beta)) numeric(length(info$xnames)) else beta
  if (length(r$zeros)) {
    z <- r$zeros / info$nobs
    beta0 <- c(beta0, zero_part_start_at(info$x2names, z[["observed"]], z[["expected"]],
                                         z[["offset"]]))
  }
  zs <- sqrt(r$zz / info$nobs)
  zs[!is.finite(zs) | zs == 0] <- 1
  list(theta0 = start_values(fam, dims, re_form, beta0, zs,
                             list(mu2 = r$mu2, excess = r$excess), names),
       zscale = zs)
}

# ---- Fitted values and residuals on the workers ---------------------------

# Conditional on the modes, as for a fit in memory. The values come back
# shard by shard in shard order, each shard's rows in the order of its file
# (or data frame), NA for the rows left out as incomplete: the rows of
# rbind() of the shards.
remote_fitted <- function(object, type = c("fitted", "response", "pearson", "deviance")) {
  type <- match.arg(type)
  rm <- object$remote
  st <- rm$state
  modes <- object$ranef$modes
  args <- lapply(seq_along(st$owner), function(u)
    list(object$lib_par, unname(modes[rm$index[[u]], , drop = FALSE]), type))
  res <- tryCatch(call_units(st, "worker_fitted", args, recover = FALSE), error = function(e)
    stop(conditionMessage(e), " (fitted values and residuals of this fit stay on the ",
         "workers that fitted it, which must be still running)", call. = FALSE))
  by_shard <- unlist(res, recursive = FALSE)
  shard <- as.integer(unlist(lapply(res, names), use.names = FALSE))
  unlist(by_shard[order(shard)], use.names = FALSE)
}

worker_fitted <- function(id, par, modes, type) worker_guard({
  w <- worker_get(id)
  a <- w$arrays
  p <- ncol(a$X)
  eta <- drop(a$X %*% par[seq_len(p)]) + if (is.null(a$offset)) 0 else a$offset
  gi <- rep.int(seq_along(a$csize), a$csize)
  eta <- eta + rowSums(w$Z * modes[gi, , drop = FALSE])
  fam <- family_object(w$kind)
  extra <- extra_values(fam, par)
  mu <- fam$linkinv(eta)
  n <- if (is.null(a$trials)) rep(1, length(mu)) else a$trials
  y <- if (is.null(a$trials)) a$y else ifelse(n > 0, a$y / n, 0)
  v <- if (isTRUE(fam$ordinal)) {
    # The chance of each row's observed category.
    th <- threshold_values(par[p + seq_len(a$categories - 1L)])
    category_probs(fam$cdf, th, eta, NULL)[cbind(seq_along(eta), a$y)]
  } else if (isTRUE(fam$inflated)) {
    s <- drop(a$X2 %*% par[p + seq_len(ncol(a$X2))])
    pz <- stats::plogis(if (is.null(a$offset2)) s else s + a$offset2)
    m <- fam$response_mean(mu, pz, extra)
    switch(type, fitted = m, response = y - m,
           pearson = (y - m) / sqrt(fam$response_variance(mu, pz, extra)),
           deviance = stop("type is \"deviance\" but a zero-inflated fit has response and ",
                           "Pearson residuals only", call. = FALSE))
  } else if (type == "fitted") mu else {
    var <- fam$variance(mu, extra)
    dev <- fam$dev_resids(y, mu, n, extra)
    switch(type, response = y - mu, pearson = (y - mu) * sqrt(n) / sqrt(var),
           deviance = sign(y - mu) * sqrt(pmax(dev, 0)))
  }
  # Back to the order of the rows as read, then shard by shard with NA for
  # the incomplete rows.
  v_read <- numeric(length(v))
  v_read[w$order] <- v
  ends <- cumsum(vapply(w$complete, sum, 0L))
  out <- lapply(seq_along(w$which), function(k) {
    r <- rep(NA_real_, length(w$complete[[k]]))
    r[w$complete[[k]]] <- v_read[(ends[k] - sum(w$complete[[k]])) + seq_len(sum(w$complete[[k]]))]
    r
  })
  stats::setNames(out, w$which)
})
