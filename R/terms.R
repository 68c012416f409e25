# Several random-effect terms of one grouping factor, (1 | g) + (0 + x | g).
#
# The terms are the effects of one q-dimensional effect of g whose
# covariance is block-diagonal, one block per term. The Cholesky factor of
# a block-diagonal matrix is block-diagonal, so the core integrates the q
# effects jointly with the packed factor's entries between blocks held at
# 0: the likelihood is exactly that of the terms, and the adaptive rule's
# accuracy is that of q correlated effects.

# The grouping terms of one grouping factor, checked: NULL when `bars`
# does not name a single factor in each term; otherwise the pieces
# model_arrays() reads. A `||` term among several is refused: its effects
# would need blocks of their own within the term, which lme4 writes as
# separate terms and so can the caller.
same_factor_bars <- function(bars) {
  groups <- vapply(bars, function(b) deparse1l(b[[3L]]), "")
  if (length(unique(groups)) != 1L) return(NULL)
  forms <- paste0("(", vapply(bars, deparse1l, ""), ")")
  dbl <- vapply(bars, function(b) identical(b[[1L]], as.name("||")), NA)
  if (any(dbl))
    bad_input("formula: the term ", forms[dbl][1L], " uses || beside further terms of ",
              groups[1L], "; write its effects as terms of their own, as in ",
              "(1 | g) + (0 + x | g)")
  list(bar = bars[[1L]], bars = bars, uncorrelated = FALSE, re_rhs = bars[[1L]][[2L]],
       group_expr = bars[[1L]][[3L]], forms = forms)
}

# The effect columns of every term in `d`, side by side, with the term of
# each column (`blocks`) and per term what predict() needs to rebuild its
# columns for new data.
term_designs <- function(bars, d, env) {
  parts <- lapply(bars, function(b) {
    f <- stats::as.formula(call("~", b[[2L]]), env = env)
    mf <- stats::model.frame(f, d, na.action = stats::na.pass, drop.unused.levels = TRUE)
    Z <- stats::model.matrix(stats::terms(mf), mf)
    list(formula = f, Z = Z, xlevels = stats::.getXlevels(stats::terms(mf), mf),
         contrasts = attr(Z, "contrasts"), columns = colnames(Z))
  })
  Z <- do.call(cbind, lapply(parts, `[[`, "Z"))
  cols <- colnames(Z)
  if (anyDuplicated(cols))
    bad_input("formula: the effect ", cols[anyDuplicated(cols)], " of ",
              deparse1l(bars[[1L]][[3L]]), " appears in more than one of its terms (",
              paste0("(", vapply(bars, deparse1l, ""), ")", collapse = ", "),
              "); its variance would not be identified")
  blocks <- rep(seq_along(parts), vapply(parts, function(p) ncol(p$Z), 1L))
  list(Z = Z, blocks = blocks,
       parts = lapply(parts, function(p) p[c("formula", "xlevels", "contrasts", "columns")]))
}

# The packed factor entries (column by column) between effects of
# different terms.
held_between_terms <- function(blocks) {
  rc <- packed_rc(length(blocks))
  blocks[rc[, "row"]] != blocks[rc[, "col"]]
}

# The effect columns of new data for a fit with several terms.
new_term_design <- function(fit, nd) {
  Z <- lapply(fit$re_parts, function(p) {
    mf <- stats::model.frame(p$formula, nd, na.action = stats::na.pass, xlev = p$xlevels)
    stats::model.matrix(p$formula, mf, contrasts.arg = p$contrasts)[, p$columns, drop = FALSE]
  })
  do.call(cbind, Z)
}

# The covariance of each term, as lme4 lists them: the first under the
# factor's name, the others under name.1, name.2, ..
split_varcorr <- function(S, blocks, g) {
  sd <- attr(S, "stddev")
  C <- attr(S, "correlation")
  out <- lapply(unique(blocks), function(k) {
    i <- which(blocks == k)
    Sk <- S[i, i, drop = FALSE]
    attr(Sk, "stddev") <- sd[i]
    attr(Sk, "correlation") <- C[i, i, drop = FALSE]
    Sk
  })
  names(out) <- c(g, if (length(out) > 1L) paste0(g, ".", seq_len(length(out) - 1L)))
  out
}

# The effects a re.form keeps: a formula of some of the fit's own terms
# gives the columns of those terms (TRUE for each kept column); NULL when
# re.form is not such a formula.
kept_term_columns <- function(re.form, fit) {
  if (is.null(fit$re_blocks) || !inherits(re.form, "formula")) return(NULL)
  rhs <- re.form[[length(re.form)]]
  asked <- find_bars(rhs)
  if (!length(asked) || !is.null(drop_bars(rhs))) return(NULL)
  own <- vapply(find_bars(fit$formula[[3L]]), deparse1l, "")
  k <- match(vapply(asked, deparse1l, ""), own)
  if (anyNA(k)) return(NULL)
  fit$re_blocks %in% k
}

# The pairs of effects whose correlation a fit estimates, as "a:b".
free_correlations <- function(fit) {
  rt <- fit$re_terms
  q <- length(rt)
  if (q < 2L || fit$re_form == "uncorrelated") return(character(0))
  rc <- packed_rc(q)
  off <- rc[, "row"] != rc[, "col"]
  if (!is.null(fit$re_blocks)) off <- off & !held_between_terms(fit$re_blocks)
  paste(rt[rc[off, "col"]], rt[rc[off, "row"]], sep = ":")
}

# ---- Which engine fits a formula's grouping ---------------------------------

# The grouping terms of a formula with a/b expanded to a and b:a (and
# a/b/c to a, b:a, c:b:a, as lme4 names them): list of list(bar, group).
expanded_bars <- function(rhs) {
  slash <- function(g) {
    if (is.call(g) && identical(g[[1L]], as.name("/")))
      { outer <- slash(g[[2L]]); c(outer, list(call(":", g[[3L]], outer[[length(outer)]]))) }
    else list(g)
  }
  out <- list()
  for (b in find_bars(rhs))
    for (g in slash(b[[3L]])) {
      nb <- b
      nb[[3L]] <- g
      out[[length(out) + 1L]] <- nb
    }
  out
}

# The variables of a grouping expression a:b:c.
grouping_variables <- function(g) {
  if (is.call(g) && identical(g[[1L]], as.name(":")))
    return(c(grouping_variables(g[[2L]]), grouping_variables(g[[3L]])))
  deparse1l(g)
}

# How a formula's terms group the rows: "one" (every term groups by one
# factor), "nested" (each factor refines the one before: a/b, or (1 | a) +
# (1 | a:b)) or "crossed" (any other combination of several factors).
grouping_structure <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L) return("one")
  bars <- expanded_bars(formula[[3L]])
  if (length(bars) == 0L) return("one")
  vars <- lapply(bars, function(b) sort(unique(grouping_variables(b[[3L]]))))
  keys <- unique(vapply(vars, paste, "", collapse = ":"))
  # a single factor, an interaction (1 | a:b) among them, is the core's
  if (length(keys) == 1L) return("one")
  sets <- unique(vars)
  sets <- sets[order(lengths(sets))]
  chain <- all(vapply(seq_along(sets)[-1L], function(k)
    all(sets[[k - 1L]] %in% sets[[k]]) && length(sets[[k]]) > length(sets[[k - 1L]]), NA))
  if (chain) "nested" else "crossed"
}

# The engine for a formula's grouping: "core" (the adaptive quadrature of
# one grouping factor) or "joint_laplace" (the Laplace approximation over
# every factor's effects at once, R/crossed.R). An engine for nested
# grouping at more than one point claims "nested" here.
random_engine <- function(structure) {
  switch(structure, one = "core", nested = , crossed = "joint_laplace")
}
