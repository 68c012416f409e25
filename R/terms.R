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
