# From a formula with terms of several grouping factors to what the joint
# Laplace engine reads: the model frame's rows, the fixed design and, per
# term, its effect columns and the level of every row.

# The grouping factor of expression g (a, or an interaction b:a of factors)
# in the rows d.
grouping_factor <- function(g, d, env, keep) {
  vars <- grouping_variables(g)
  parts <- lapply(vars, function(v) {
    x <- eval(str2lang(v), d, env)
    if (length(x) != nrow(d))
      bad_input("formula: the grouping expression ", v, " gives ", length(x), " values for ",
                nrow(d), " rows")
    if (anyNA(x))
      bad_input("formula: the grouping factor ", v, " is missing in ",
                first_row_text(which(is.na(x)), keep), "; every row needs a group")
    as.factor(x)
  })
  # interaction() would label every combination of levels first.
  present_interaction(parts, sep = ":")
}

joint_arrays <- function(formula, data, na.action, weights = NULL, offset = NULL,
                         subset = NULL) {
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame(2L)
  if (!is.null(data) && !is.data.frame(data) && !is.environment(data) && !is.list(data))
    bad_input("data must be a data frame, not ", class(data)[1L])
  if (is.list(data) && !is.data.frame(data)) data <- as.data.frame(data)
  rhs <- formula[[3L]]
  if (has_bar(drop_bars(rhs)))
    bad_input("formula: every random-effect term must be added to the fixed effects; found ",
              "one inside ", deparse1l(drop_bars(rhs)))
  bars <- expanded_bars(rhs)
  for (b in bars)
    if ("." %in% all.names(b))
      bad_input("formula: the random-effect term (", deparse1l(b), ") cannot use `.`")
  fixed_rhs <- drop_bars(rhs)
  if (is.null(fixed_rhs)) fixed_rhs <- 1
  fixed_formula <- expand_dot(stats::as.formula(call("~", formula[[2L]], fixed_rhs), env = env),
                              data)
  all_rhs <- fixed_formula[[3L]]
  for (b in bars) {
    all_rhs <- call("+", all_rhs, b[[2L]])
    for (v in grouping_variables(b[[3L]])) all_rhs <- call("+", all_rhs, str2lang(v))
  }
  full_formula <- stats::as.formula(call("~", formula[[2L]], all_rhs), env = env)
  raw <- tryCatch(stats::get_all_vars(full_formula, data = if (is.null(data)) env else data),
                  error = function(e)
                    bad_input("formula: ", conditionMessage(e), " (a variable of the formula ",
                              "must be a column of data or a value in the formula's ",
                              "environment)"))
  n_orig <- nrow(raw)
  if (n_orig == 0L) bad_input("data: the model has no rows")
  attr(raw, "row.names") <- seq_len(n_orig)
  for (a in list(list(v = weights, n = "weights"), list(v = offset, n = "offset"))) {
    if (!is.null(a$v) && length(a$v) != n_orig)
      bad_input(a$n, " has length ", length(a$v), " but the data have ", n_orig, " rows")
  }
  if (!is.null(weights)) raw[["(weights)"]] <- weights
  if (!is.null(offset)) raw[["(offset)"]] <- offset
  if (!is.null(subset)) {
    if (!any(subset)) bad_input("subset: no rows are selected")
    raw <- raw[subset, , drop = FALSE]
  }
  if (is.null(na.action)) na.action <- stats::na.omit
  if (is.character(na.action)) na.action <- get(na.action, mode = "function", envir = env)
  if (!is.function(na.action))
    bad_input("na.action must be a function or the name of one, such as \"na.omit\"")
  mf_call <- quote(stats::model.frame(full_formula, raw, na.action = na.action))
  if (!is.null(weights)) mf_call$weights <- as.name("(weights)")
  mf_all <- tryCatch(eval(mf_call), error = function(e)
    bad_input("formula: its terms cannot be evaluated in data: ", conditionMessage(e)))
  keep <- as.integer(attr(mf_all, "row.names"))
  if (length(keep) == 0L) bad_input("data: no complete rows remain after na.action")
  d <- raw[match(keep, as.integer(attr(raw, "row.names"))), , drop = FALSE]
  fmf <- stats::model.frame(fixed_formula, d, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  tt <- stats::terms(fmf)
  X <- stats::model.matrix(tt, fmf)
  off <- stats::model.offset(fmf)
  if (is.null(off)) off <- numeric(nrow(d))
  if (!is.null(offset)) off <- off + d[["(offset)"]]
  w <- if (!is.null(weights)) d[["(weights)"]]

  re <- lapply(bars, function(b) {
    f <- stats::as.formula(call("~", b[[2L]]), env = env)
    mf <- stats::model.frame(f, d, na.action = stats::na.pass, drop.unused.levels = TRUE)
    Z <- stats::model.matrix(stats::terms(mf), mf)
    if (ncol(Z) == 0L)
      bad_input("formula: the term (", deparse1l(b), ") holds no random effect")
    g <- grouping_factor(b[[3L]], d, env, keep)
    if (nlevels(g) < 2L)
      bad_input("formula: the grouping factor ", deparse1l(b[[3L]]), " has ", nlevels(g),
                " level", if (nlevels(g) != 1L) "s", " but needs at least 2")
    list(form = paste0("(", deparse1l(b), ")"), group_expr = b[[3L]],
         group_name = deparse1l(b[[3L]]), formula = f, Z = strip_rownames(Z),
         columns = colnames(Z), xlevels = stats::.getXlevels(stats::terms(mf), mf),
         contrasts = attr(Z, "contrasts"), group = g,
         diagonal = identical(b[[1L]], as.name("||")))
  })
  y <- stats::model.response(fmf)
  check_infinite(X, do.call(cbind, lapply(re, `[[`, "Z")), off, keep)
  list(y = y, X = X, offset = as.numeric(off), weights = w, re = re, data = d, frame = mf_all,
       keep = keep, na_action = attr(mf_all, "na.action"), n_orig = n_orig,
       terms = stats::delete.response(tt), terms_full = tt, formula = formula,
       fixed_formula = fixed_formula, xlevels = stats::.getXlevels(tt, fmf),
       contrasts = attr(X, "contrasts"), env = env)
}
