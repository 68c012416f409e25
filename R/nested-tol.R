# Nested fits to a tolerance: the nodes per effect of every level chosen so
# that a bound on the error of the total log-likelihood at the estimate is
# at most tol.
#
# Every level's rule is a product of one Gauss-Hermite count over its
# effects, the same count for all of its groups. The error of level l's
# count c, the others held, is estimated from the next two rungs c' < c'' of
# the ladder by the values T_g of the top groups:
#   e_l = sum_g |T_g(c'') - T_g(c)| + 2 sum_g |T_g(c'') - T_g(c')|,
# the distance from the top rung plus twice the top's own estimate. With
# errors falling by a factor r per rung that is (1 + 2 r - 3 r^2) times the
# error of c: at least the error for r <= 2/3 and for errors alternating in
# sign. On the logistic sets of the tests r is 0.1 to 0.25 at every level;
# the distance and one estimate alone, (1 + r - 2 r^2) times the error,
# covered an outer slope's true error with only 10 % to spare. Summing
# absolute differences over the groups keeps groups of opposite errors from
# cancelling. The levels' errors add (each level's rule is a separate sum),
# so the bound of the fit is sum_l e_l.
#
# The counts are chosen after a first fit at three nodes per effect, which
# is cheap and lands near the estimate: starting from the third rungs, the
# level of the largest e_l climbs one rung until sum_l e_l is at most half
# of tol, the rest a margin for the move to the estimate. The fit then runs at those counts, and its bound is
# measured again at the estimate; where it exceeds tol the counts climb from
# there and the fit runs again.

# The counts of the ladder, per effect of a level. Three nodes at the
# lowest: a level's climb compares its count with the next two rungs.
nested_ladder <- function(q) {
  if (q == 1L) c(3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, 12L, 14L, 16L, 20L, 25L, 30L)
  else if (q == 2L) c(3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, 12L, 14L, 16L, 20L)
  else c(3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, 12L)
}

# The values of the top groups at counts `points`, kept in `memo` (one
# parameter and one set of anchors per memo).
nested_top_values <- function(prob, theta, anchor, points, memo) {
  key <- paste(points, collapse = "/")
  v <- memo[[key]]
  if (is.null(v)) {
    v <- nested_eval(nested_at_points(prob, points), theta, anchor)$top_loglik
    assign(key, v, envir = memo)
  }
  v
}

# Every level's error estimate e_l at counts `points`, and whether a level
# sits at the top of its ladder (whose estimate then uses the top rungs).
# `only` limits the estimates to some levels (the others NA).
nested_bounds <- function(prob, theta, anchor, points, q, memo = new.env(parent = emptyenv()),
                          only = seq_along(points)) {
  here <- nested_top_values(prob, theta, anchor, points, memo)
  e <- vapply(seq_along(points), function(l) {
    if (!(l %in% only)) return(NA_real_)
    ladder <- nested_ladder(q[l])
    k <- match(points[l], ladder)
    if (is.na(k)) k <- findInterval(points[l], ladder)
    up <- ladder[pmin(k + 1:2, length(ladder))]
    if (up[1L] == up[2L]) return(NA_real_)
    at <- function(n) nested_top_values(prob, theta, anchor, replace(points, l, n), memo)
    top <- at(up[2L])
    sum(abs(top - here)) + 2 * sum(abs(top - at(up[1L])))
  }, 0)
  if (!all(is.finite(here))) e[only] <- Inf
  e
}

# The counts per level whose bound at theta is at most `share`, climbing
# from `points`; list(points, error) with error the levels' estimates, and
# points NULL where a ladder ran out first. Each level's estimate is taken
# with the other levels held at their starting counts: the levels' errors
# add, so it is that level's error, and a rung more at one level then costs
# one evaluation at low counts elsewhere rather than new ones at every
# level. The caller confirms the bound at the chosen counts (nested_bounds).
nested_choose_points <- function(prob, theta, anchor, q, share, points) {
  memo <- new.env(parent = emptyenv())
  start <- points
  e <- vapply(seq_along(points), function(l)
    nested_bounds(prob, theta, anchor, start, q, memo, only = l)[l], 0)
  repeat {
    if (all(is.finite(e)) && sum(e) <= share) return(list(points = points, error = e))
    worst <- which.max(replace(e, !is.finite(e), Inf))
    ladder <- nested_ladder(q[worst])
    k <- match(points[worst], ladder)
    if (any(is.na(e)) || is.na(k) || k + 2L > length(ladder))
      return(list(points = NULL, error = e))
    points[worst] <- ladder[k + 1L]
    e[worst] <- nested_bounds(prob, theta, anchor, replace(start, worst, points[worst]), q, memo,
                              only = worst)[worst]
  }
}

nested_tolerance_text <- function(fit) {
  it <- fit$integration
  paste0("adaptive Gauss-Hermite to tol = ", format(it$tol), " (estimated error ",
         format(sum(it$error), digits = 2), "); nodes per effect ",
         paste0(rev(vapply(fit$nested$levels, `[[`, "", "name")), " ", rev(fit$points),
                collapse = ", "))
}
