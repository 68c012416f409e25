# From a formula with one grouping term to the arrays the library reads:
# rows ordered cluster by cluster, the design matrices, the responses, the
# offset and the cluster sizes, plus what is needed to map results back to
# the caller's rows and to predict for new data.

bar_ops <- c("|", "||")

is_bar_call <- function(term) {
  is.call(term) && as.character(term[[1L]]) %in% bar_ops
}

is_bar <- function(term) {
  is_bar_call(term) ||
    (is.call(term) && identical(term[[1L]], as.name("(")) && is_bar(term[[2L]]))
}

# The grouping terms (a | g) and (a || g) of a formula's right-hand side,
# each as the bare call to `|` or `||`. Terms under any other operator
# (a bar inside a product, say) are not grouping terms of a sum and are
# reported by check_no_hidden_bars().
find_bars <- function(term) {
  if (!is.call(term)) return(list())
  if (is_bar_call(term)) return(list(term))
  if (identical(term[[1L]], as.name("("))) return(find_bars(term[[2L]]))
  if (identical(term[[1L]], as.name("+")))
    return(c(find_bars(term[[2L]]), if (length(term) == 3L) find_bars(term[[3L]])))
  list()
}

has_bar <- function(term) {
  if (!is.call(term)) return(FALSE)
  if (is_bar_call(term)) return(TRUE)
  any(vapply(as.list(term)[-1L], has_bar, logical(1L)))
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

# The right-hand side with every `|` and `||` read as `+`, so that one
# model frame holds every variable the model uses and missing values are
# handled once.
sub_bars <- function(term) {
  if (!is.call(term)) return(term)
  if (is_bar_call(term)) term[[1L]] <- as.name("+")
  for (j in seq_along(term)[-1L]) term[[j]] <- sub_bars(term[[j]])
  term
}

deparse1l <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = " ")

bad_input <- function(...) stop("velmoran: ", ..., call. = FALSE)

# The single grouping term of a formula, checked: exactly one term, one
# plain grouping variable (no nesting a/b, no interaction a:b).
parse_bar <- function(rhs, several = FALSE) {
  bars <- find_bars(rhs)
  if (length(bars) == 0L) {
    if (has_bar(rhs))
      bad_input("formula: the random-effect term must be added to the fixed effects, ",
                "as in y ~ x + (1 | g); found ", deparse1l(rhs))
    bad_input("formula must hold exactly one random-effect term such as (1 | g); it holds none")
  }
  if (several && length(bars) > 1L && !has_bar(drop_bars(rhs))) {
    pb <- same_factor_bars(bars)
    if (!is.null(pb)) return(pb)
  }
  if (several && length(bars) > 1L && !has_bar(drop_bars(rhs)))
    bad_input("formula: the random-effect terms must all group by one factor (grouping ",
              "by several factors, crossed or nested, is not available); it holds ",
              length(bars), ": ", paste0("(", vapply(bars, deparse1l, ""), ")", collapse = ", "))
  if (length(bars) > 1L)
    bad_input("formula must hold exactly one random-effect term; it holds ", length(bars),
              ": ", paste0("(", vapply(bars, deparse1l, ""), ")", collapse = ", "))
  bar <- bars[[1L]]
  if (has_bar(drop_bars(rhs)))
    bad_input("formula must hold exactly one random-effect term, added to the fixed ",
              "effects; found a further one inside ", deparse1l(drop_bars(rhs)))
  g <- bar[[3L]]
  if (is.call(g)) {
    op <- as.character(g[[1L]])
    form <- paste0("(", deparse1l(bar), ")")
    if (op == "/")
      bad_input("formula: the term ", form, " has nested grouping ", deparse1l(g),
                ", which is not available; velmoran fits one grouping factor")
    if (op == ":")
      bad_input("formula: the term ", form, " groups by the interaction ", deparse1l(g),
                ", which is not available; make the combined factor a column ",
                "(e.g. interaction(a, b)) and group by it")
    if (op %in% c("+", "*"))
      bad_input("formula: the term ", form, " has several grouping factors ", deparse1l(g),
                ", which is not available; velmoran fits one grouping factor")
  }
  list(bar = bar, uncorrelated = identical(bar[[1L]], as.name("||")),
       re_rhs = bar[[2L]], group_expr = g)
}

# y ~ . means every column of data not on the left-hand side (and, as
# usual, minus what the formula subtracts); it is expanded here against the
# caller's data, before any column of our own could be added to it.
expand_dot <- function(fixed_formula, data) {
  if (!("." %in% all.names(fixed_formula[[length(fixed_formula)]]))) return(fixed_formula)
  if (!is.data.frame(data))
    bad_input("formula: y ~ . needs data given as a data frame")
  f <- stats::formula(stats::terms(fixed_formula, data = data))
  environment(f) <- environment(fixed_formula)
  f
}

# Row positions `i` among the kept rows, as the caller's row numbers.
caller_rows <- function(i, keep) if (is.null(keep)) i else keep[i]

first_row_text <- function(bad, keep) {
  r <- caller_rows(bad, keep)
  if (length(r) == 1L) paste0("row ", r)
  else paste0("rows ", paste(utils::head(r, 5L), collapse = ", "),
              if (length(r) > 5L) ", ...")
}

# Parse and evaluate the model. `extra_rhs` is a further right-hand side
# whose variables take part in the missing-value handling (the amount and
# occurrence formulas of the two-part model); `weights`, `offset` and
# `subset` are vectors of prior weights, an offset added to the formula's
# and the rows to use (logical, one per caller row), or NULL. With `lean`,
# what a vector per row would only repeat is not made: a random intercept
# alone gives Z = NULL (its column of ones is re_names' one name) and no
# offset gives offset = NULL.
model_arrays <- function(formula, data, na.action, extra_rhs = NULL, weights = NULL,
                         offset = NULL, subset = NULL, lean = FALSE) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    bad_input("formula must be a two-sided formula such as y ~ x + (1 | g)")
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame(2L)
  if (!is.null(data) && !is.data.frame(data) && !is.environment(data) && !is.list(data))
    bad_input("data must be a data frame, not ", class(data)[1L])
  if (is.list(data) && !is.data.frame(data)) data <- as.data.frame(data)
  rhs <- formula[[3L]]
  pb <- parse_bar(rhs, several = is.null(extra_rhs))
  fixed_rhs <- drop_bars(rhs)
  if (is.null(fixed_rhs)) fixed_rhs <- 1
  fixed_formula <- stats::as.formula(call("~", formula[[2L]], fixed_rhs), env = env)
  fixed_formula <- expand_dot(fixed_formula, data)
  fixed_rhs <- fixed_formula[[3L]]
  if ("." %in% all.names(pb$re_rhs) || "." %in% all.names(pb$group_expr))
    bad_input("formula: the random-effect term (", deparse1l(pb$bar), ") cannot use `.`")

  all_rhs <- call("+", fixed_rhs, sub_bars(pb$bar))
  for (b in pb$bars[-1L]) all_rhs <- call("+", all_rhs, sub_bars(b))
  if (!is.null(extra_rhs)) all_rhs <- call("+", all_rhs, extra_rhs)
  full_formula <- stats::as.formula(call("~", formula[[2L]], all_rhs), env = env)

  raw <- tryCatch(stats::get_all_vars(full_formula, data = if (is.null(data)) env else data),
                  error = function(e)
                    bad_input("formula: ", conditionMessage(e), " (a variable of the formula ",
                              "must be a column of data or a value in the formula's ",
                              "environment)"))
  n_orig <- nrow(raw)
  if (n_orig == 0L) bad_input("data: the model has no rows")
  # Row names 1..n carry the caller's row positions through na.action, so
  # that the kept rows are known by their original position without a
  # column of our own that y ~ . or a user's formula could pick up.
  attr(raw, "row.names") <- .set_row_names(n_orig)
  if (!is.null(weights)) {
    if (length(weights) != n_orig)
      bad_input("weights has length ", length(weights), " but the data have ",
                n_orig, " rows")
    raw[["(weights)"]] <- weights
  }
  if (!is.null(offset)) {
    if (length(offset) != n_orig)
      bad_input("offset has length ", length(offset), " but the data have ", n_orig, " rows")
    raw[["(offset)"]] <- offset
  }
  if (!is.null(subset)) {
    raw[["(subset)"]] <- subset
    if (!any(subset)) bad_input("subset: no rows are selected")
  }
  if (is.null(na.action)) na.action <- stats::na.omit
  na_name <- if (is.character(na.action)) na.action else NULL
  if (is.character(na.action)) na.action <- get(na.action, mode = "function", envir = env)
  if (!is.function(na.action))
    bad_input("na.action must be a function or the name of one, such as \"na.omit\"")
  # model.frame() finds its weights by evaluating the argument's expression
  # in the data: the column "(weights)" put there above.
  mf_call <- quote(stats::model.frame(full_formula, raw, na.action = na.action))
  if (!is.null(weights)) mf_call$weights <- as.name("(weights)")
  if (!is.null(offset)) mf_call$offset <- as.name("(offset)")
  if (!is.null(subset)) mf_call$subset <- as.name("(subset)")
  # The usual actions copy the whole frame even when no row is missing
  # (na.omit() subsets by a mask of all TRUE): the frame is built without
  # one first, and again with it only when some value is missing.
  standard_na <- any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail,
                                 stats::na.pass), identical, TRUE, na.action))
  mf_all <- NULL
  if (standard_na) {
    pass_call <- mf_call
    pass_call$na.action <- stats::na.pass
    mf_all <- tryCatch(eval(pass_call), error = function(e)
      bad_input("formula: its terms cannot be evaluated in data: ", conditionMessage(e)))
    if (any(vapply(mf_all, any_missing, TRUE))) mf_all <- NULL
  }
  if (is.null(mf_all))
    mf_all <- tryCatch(eval(mf_call), error = function(e)
      bad_input("formula: its terms cannot be evaluated in data: ", conditionMessage(e)))
  # Row names still 1..n (stored as a pair of numbers) mean every row is
  # kept; attr() would expand them into a vector per row.
  rn <- .row_names_info(mf_all, 0L)
  keep <- if (length(rn) == 2L && is.na(rn[1L]) && abs(rn[2L]) == n_orig) seq_len(n_orig)
          else as.integer(attr(mf_all, "row.names"))
  na_info <- attr(mf_all, "na.action")
  if (length(keep) == 0L) bad_input("data: no complete rows remain after na.action")
  d <- if (length(keep) == n_orig) raw else raw[keep, , drop = FALSE]
  w <- if (!is.null(weights)) stats::model.weights(mf_all)

  fmf <- stats::model.frame(fixed_formula, d, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  tt <- stats::terms(fmf)
  X <- design_matrix(tt, fmf)
  off <- stats::model.offset(fmf)
  # The offset argument adds to the formula's offset() terms, as in glm.
  if (!is.null(offset)) off <- if (is.null(off)) d[["(offset)"]] else off + d[["(offset)"]]
  if (is.null(off) && !lean) off <- numeric(nrow(d))
  y <- stats::model.response(fmf)
  # model.response() names a vector by the row names; the fit reads none.
  if (lean && is.null(dim(y))) names(y) <- NULL

  re_formula <- stats::as.formula(call("~", pb$re_rhs), env = env)
  # As for the fixed effects, a level no kept row has gives no column: its
  # effect would have no data.
  zmf <- stats::model.frame(re_formula, d, na.action = stats::na.pass,
                            drop.unused.levels = TRUE)
  td <- if (length(pb$bars) > 1L) term_designs(pb$bars, d, env)
  ones <- lean && is.null(td) && identical(attr(stats::terms(zmf), "term.labels"), character(0)) &&
    attr(stats::terms(zmf), "intercept") == 1L
  Z <- if (!is.null(td)) td$Z else if (!ones) design_matrix(stats::terms(zmf), zmf)
  g <- eval(pb$group_expr, d, env)
  gname <- deparse1l(pb$group_expr)
  if (length(g) != nrow(d))
    bad_input("formula: the grouping expression ", gname,
              " gives ", length(g), " values for ", nrow(d), " rows")
  gna <- if (any_missing(g)) which(is.na(g))
  if (length(gna))
    bad_input("formula: the grouping factor ", gname, " is missing in ",
              first_row_text(gna, keep), " (na.action = ",
              if (is.null(na_name)) "na.pass" else na_name,
              " keeps such rows); every row needs a group: drop those rows or use ",
              "na.action = na.omit")
  parts <- list(list(v = y, what = "the response"), list(v = X, what = "a fixed-effect column"),
                list(v = Z, what = "a random-effect column"), list(v = off, what = "the offset"),
                list(v = w, what = "weights"))
  for (part in parts) {
    if (is.null(part$v) || !anyNA(part$v)) next
    m <- if (is.matrix(part$v)) rowSums(is.na(part$v)) > 0 else is.na(part$v)
    if (any(m))
      bad_input("data: ", part$what, " is missing in ", first_row_text(which(m), keep),
                "; the fit needs complete rows (na.action = na.omit drops the others)")
  }
  check_infinite(X, Z, off, keep)
  g <- as.factor(g)
  if (any(tabulate(g, nlevels(g)) == 0L)) g <- droplevels(g)
  if (nlevels(g) < 2L)
    bad_input("formula: the grouping factor ", gname, " has ",
              nlevels(g), " level", if (nlevels(g) != 1L) "s",
              " but needs at least 2")

  # The caller's formula with y ~ . expanded, the grouping term kept.
  full <- if (identical(fixed_formula[[3L]], formula[[3L]])) formula else {
    rhs_full <- fixed_formula[[3L]]
    for (b in c(list(pb$bar), pb$bars[-1L])) rhs_full <- call("+", rhs_full, call("(", b))
    stats::as.formula(call("~", formula[[2L]], rhs_full), env = env)
  }
  list(y = y, X = X, offset = if (!is.null(off)) as.numeric(off), Z = Z,
       re_names = if (ones) "(Intercept)" else colnames(Z), group = g,
       group_name = gname, group_expr = pb$group_expr, uncorrelated = pb$uncorrelated,
       bar = pb$bar, re_rhs = pb$re_rhs, re_formula = re_formula,
       re_xlevels = stats::.getXlevels(stats::terms(zmf), zmf),
       re_contrasts = attr(Z, "contrasts"), formula = full,
       re_blocks = td$blocks, re_parts = td$parts, re_term_forms = pb$forms,
       data = d, frame = mf_all, weights = w,
       keep = keep, na_action = na_info, n_orig = n_orig,
       terms = stats::delete.response(tt), terms_full = tt,
       x_numeric = numeric_terms(tt, mf_all),
       fixed_formula = fixed_formula,
       xlevels = stats::.getXlevels(tt, fmf), contrasts = attr(X, "contrasts"),
       env = env)
}

# Order rows by cluster (stable, so rows keep their order within a cluster)
# and give the cluster sizes in level order.  Rows already grouped in level
# order are flagged (in_order): cluster_rows() then hands out the caller's
# arrays themselves, not copies.
cluster_order <- function(g) {
  gi <- as.integer(g)
  in_order <- !is.unsorted(gi)
  list(ord = if (in_order) seq_along(gi) else order(gi),
       csize = as.integer(tabulate(gi, nlevels(g))), in_order = in_order)
}

# A vector, or the rows of a matrix, in cluster order.
cluster_rows <- function(v, co) {
  if (is.null(v) || co$in_order) return(v)
  if (is.matrix(v)) v[co$ord, , drop = FALSE] else v[co$ord]
}

# model.matrix() without row names.  It names the rows by the frame's row
# names, a string per row: on 10^7 rows 10^7 strings of some 56 bytes each,
# seven times the memory of a numeric column, before any could be dropped.
# Many rows are therefore turned into the design a block of rows at a time,
# each block's names dropped at once, into one matrix allocated up front.
# The blocks see the whole frame's factor levels and the columns that
# model.frame() computed (poly(), ns()), so they give the rows of the whole
# design.
design_matrix <- function(tt, mf, block = 65536L) {
  n <- nrow(mf)
  X <- numeric_design(tt, mf)
  if (!is.null(X)) return(X)
  if (n <= block) return(unname_rows(stats::model.matrix(tt, mf)))
  first <- unname_rows(stats::model.matrix(tt, frame_rows(mf, seq_len(block))))
  X <- matrix(0, n, ncol(first), dimnames = list(NULL, colnames(first)))
  X[seq_len(block), ] <- first
  for (from in seq.int(block + 1L, n, by = block)) {
    rows <- from:min(n, from + block - 1L)
    X[rows, ] <- stats::model.matrix(tt, frame_rows(mf, rows))
  }
  for (a in c("assign", "contrasts")) attr(X, a) <- attr(first, a)
  X
}

# The design of terms that are each one numeric column of the frame (x,
# log(x), no factors, interactions or matrix columns), with or without an
# intercept: the columns copied into one matrix, which is what
# model.matrix() computes for them, without its per-block temporaries
# (as many bytes again as the design) or any row names. NULL for any other
# terms.
numeric_design <- function(tt, mf) {
  if (!numeric_terms(tt, mf)) return(NULL)
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") == 1L
  cols <- c(if (intercept) "(Intercept)", labels)
  # cbind() writes each column once; X[, j] <- v would also make an index
  # vector per row for every column.
  X <- if (length(labels) == 0L) matrix(1, nrow(mf), length(cols))
       else do.call(cbind, c(if (intercept) list(1), unname(as.list(mf)[labels]),
                             list(deparse.level = 0L)))
  if (!is.double(X)) storage.mode(X) <- "double"
  dimnames(X) <- list(NULL, cols)
  attr(X, "assign") <- c(if (intercept) 0L, seq_along(labels))
  X
}

# Whether every term is one numeric column of the frame (see numeric_design()).
numeric_terms <- function(tt, mf) {
  labels <- attr(tt, "term.labels")
  if (any(attr(tt, "order") > 1L) || !all(labels %in% names(mf))) return(FALSE)
  all(vapply(labels, function(l) {
    v <- mf[[l]]
    (is.double(v) || is.integer(v)) && !is.object(v) && is.null(dim(v))
  }, TRUE))
}

# Rows of a model frame as a data frame with automatic row names: `[` on
# the data frame would check the row names of every block for duplicates,
# most of the time of the blocks.
frame_rows <- function(mf, rows) {
  cols <- lapply(mf, function(v) if (is.matrix(v)) v[rows, , drop = FALSE] else v[rows])
  structure(cols, names = names(mf), row.names = c(NA_integer_, -length(rows)),
            class = "data.frame", terms = attr(mf, "terms"))
}

unname_rows <- function(X) {
  dimnames(X) <- list(NULL, colnames(X))
  X
}

# anyNA() without its logical vector per row on a factor: on a classed
# vector anyNA() is any(is.na(x)), a million logicals for a million rows,
# where the factor's codes hold NA themselves.
any_missing <- function(v) if (is.factor(v)) anyNA(unclass(v)) else anyNA(v)
