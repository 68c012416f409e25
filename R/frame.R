# From a formula with one grouping term to the arrays the library reads:
# rows ordered cluster by cluster, the design matrices, the responses, the
# offset and the cluster sizes, plus what is needed to map results back to
# the caller's rows and to predict for new data.

is_bar <- function(term) {
  is.call(term) &&
    (identical(term[[1L]], as.name("|")) ||
       (identical(term[[1L]], as.name("(")) && is_bar(term[[2L]])))
}

# The grouping terms (a | g) of a formula's right-hand side, each as the
# bare call to `|`.
find_bars <- function(term) {
  if (!is.call(term)) return(list())
  if (identical(term[[1L]], as.name("|"))) return(list(term))
  if (identical(term[[1L]], as.name("("))) return(find_bars(term[[2L]]))
  if (identical(term[[1L]], as.name("+")))
    return(c(find_bars(term[[2L]]), if (length(term) == 3L) find_bars(term[[3L]])))
  list()
}

# The right-hand side without its grouping terms (NULL when nothing is left).
drop_bars <- function(term) {
  if (is_bar(term)) return(NULL)
  if (is.call(term) && identical(term[[1L]], as.name("+")) && length(term) == 3L) {
    l <- drop_bars(term[[2L]])
    r <- drop_bars(term[[3L]])
    if (is.null(l)) return(r)
    if (is.null(r)) return(l)
    term[[2L]] <- l
    term[[3L]] <- r
  }
  term
}

# The right-hand side with every `|` read as `+`, so that one model frame
# holds every variable the model uses and missing values are handled once.
sub_bars <- function(term) {
  if (!is.call(term)) return(term)
  if (identical(term[[1L]], as.name("|"))) term[[1L]] <- as.name("+")
  for (j in seq_along(term)[-1L]) term[[j]] <- sub_bars(term[[j]])
  term
}

bad_input <- function(...) stop("velmoran: ", ..., call. = FALSE)

# Parse and evaluate the model. `extra_rhs` is a further right-hand side
# whose variables take part in the missing-value handling (the amount
# formula of the two-part model).
model_arrays <- function(formula, data, na.action, extra_rhs = NULL) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    bad_input("formula must be a two-sided formula such as y ~ x + (1 | g)")
  env <- environment(formula)
  rhs <- formula[[3L]]
  bars <- find_bars(rhs)
  if (length(bars) != 1L)
    bad_input("formula must hold exactly one grouping term such as (1 | g); it holds ",
              length(bars))
  bar <- bars[[1L]]
  re_rhs <- bar[[2L]]
  group_expr <- bar[[3L]]
  fixed_rhs <- drop_bars(rhs)
  if (is.null(fixed_rhs)) fixed_rhs <- 1
  fixed_formula <- stats::as.formula(call("~", formula[[2L]], fixed_rhs), env = env)

  all_rhs <- sub_bars(rhs)
  if (!is.null(extra_rhs)) all_rhs <- call("+", all_rhs, extra_rhs)
  full_formula <- stats::as.formula(call("~", formula[[2L]], all_rhs), env = env)

  if (is.null(data)) data <- env
  raw <- stats::get_all_vars(full_formula, data = data)
  n_orig <- nrow(raw)
  if (is.null(na.action)) na.action <- stats::na.omit
  if (is.character(na.action)) na.action <- get(na.action, mode = "function", envir = env)
  raw$.velmoran_row <- seq_len(n_orig)
  # The row index rides along as an extra column, so that whatever rows
  # na.action drops, the kept ones are known by their original position.
  mf_all <- stats::model.frame(full_formula, raw, na.action = na.action,
                               velmoran_row = .velmoran_row)
  keep <- mf_all[["(velmoran_row)"]]
  na_info <- attr(mf_all, "na.action")
  d <- raw[keep, , drop = FALSE]
  if (nrow(d) == 0L) bad_input("data: no complete rows remain after na.action")

  fmf <- stats::model.frame(fixed_formula, d, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  tt <- stats::terms(fmf)
  X <- stats::model.matrix(tt, fmf)
  off <- stats::model.offset(fmf)
  if (is.null(off)) off <- numeric(nrow(d))
  y <- stats::model.response(fmf)

  re_formula <- stats::as.formula(call("~", re_rhs), env = env)
  Z <- stats::model.matrix(re_formula,
                           stats::model.frame(re_formula, d, na.action = stats::na.pass))
  g <- eval(group_expr, d, env)
  if (length(g) != nrow(d))
    bad_input("formula: the grouping expression ", deparse(group_expr),
              " gives ", length(g), " values for ", nrow(d), " rows")
  g <- droplevels(as.factor(g))
  if (nlevels(g) < 2L)
    bad_input("formula: the grouping factor ", deparse(group_expr), " has ",
              nlevels(g), " level", if (nlevels(g) != 1L) "s",
              " but needs at least 2")

  list(y = y, X = X, offset = as.numeric(off), Z = Z, group = g,
       group_name = paste(deparse(group_expr), collapse = ""),
       re_rhs = re_rhs, data = d, keep = keep, na_action = na_info,
       n_orig = n_orig, terms = stats::delete.response(tt),
       xlevels = stats::.getXlevels(tt, fmf), contrasts = attr(X, "contrasts"),
       env = env)
}

# Order rows by cluster (stable, so rows keep their order within a cluster)
# and give the cluster sizes in level order.
cluster_order <- function(g) {
  ord <- order(as.integer(g))
  list(ord = ord, csize = as.integer(tabulate(as.integer(g), nlevels(g))))
}

check_whole <- function(v, what) {
  bad <- which(!is.finite(v) | v != round(v) | v < 0)
  if (length(bad))
    bad_input("formula: the ", what, " must be whole numbers not below 0; row ",
              bad[1L], " has ", format(v[bad[1L]]))
  if (any(v > .Machine$integer.max))
    bad_input("formula: the ", what, " exceed the integer range")
}

# Successes and trials of a binomial response: cbind(successes, failures),
# a 0/1 or logical vector, or a factor (first level a failure, as in glm).
binomial_response <- function(y) {
  if (is.matrix(y)) {
    if (ncol(y) != 2L)
      bad_input("formula: a matrix response must have two columns, successes and failures")
    s <- as.numeric(y[, 1L])
    f <- as.numeric(y[, 2L])
    check_whole(s, "successes (first column of the response)")
    bad <- which(f < 0)
    if (length(bad))
      bad_input("formula: successes exceed trials in row ", bad[1L], " (",
                format(s[bad[1L]]), " successes, ", format(s[bad[1L]] + f[bad[1L]]),
                " trials)")
    check_whole(f, "failures (second column of the response)")
    return(list(y = as.integer(s), trials = as.integer(s + f)))
  }
  if (is.factor(y)) y <- as.integer(y != levels(y)[1L])
  if (is.logical(y)) y <- as.integer(y)
  y <- as.numeric(y)
  if (any(!(y %in% c(0, 1))))
    bad_input("formula: a binomial response must be cbind(successes, failures), ",
              "a factor, a logical or a 0/1 vector; row ", which(!(y %in% c(0, 1)))[1L],
              " has ", format(y[!(y %in% c(0, 1))][1L]))
  list(y = as.integer(y), trials = rep(1L, length(y)))
}

count_response <- function(y) {
  if (is.matrix(y) || is.factor(y))
    bad_input("formula: a count response must be a numeric vector")
  y <- as.numeric(y)
  check_whole(y, "counts")
  as.integer(y)
}
