# Response checks of the families: the caller's response as the library
# reads it, or an error naming the response column, the rule it breaks and
# the first offending row of the caller's data.

check_whole <- function(v, what, keep = NULL, where = "formula") {
  bad <- which(!is.finite(v) | v != round(v) | v < 0)
  if (length(bad))
    bad_input(where, ": ", what, " must be whole numbers not below 0; ",
              first_row_text(bad[1L], keep), " has ", format(v[bad[1L]]))
  big <- which(v > .Machine$integer.max)
  if (length(big))
    bad_input(where, ": ", what, " exceed the integer range in ",
              first_row_text(big[1L], keep))
}

# Successes and trials of a binomial response `what`: cbind(successes,
# failures), a 0/1 or logical vector, a factor (first level a failure, as in
# glm), or, with prior weights given as the numbers of trials, a proportion.
binomial_response <- function(y, keep = NULL, weights = NULL, what = "the response") {
  if (is.matrix(y)) {
    if (ncol(y) != 2L)
      bad_input("formula: the response ", what, " is a matrix with ", ncol(y),
                " columns; a matrix response must have two columns, successes and failures")
    if (!is.null(weights))
      bad_input("weights: a cbind(successes, failures) response already gives the ",
                "numbers of trials; weights are available only with a proportion response")
    s <- as.numeric(y[, 1L])
    f <- as.numeric(y[, 2L])
    check_whole(s, paste0("in the response ", what, " the successes (first column)"), keep)
    bad <- which(f < 0)
    if (length(bad))
      bad_input("formula: in the response ", what, " successes exceed trials in ",
                first_row_text(bad[1L], keep), " (", format(s[bad[1L]]), " successes, ",
                format(s[bad[1L]] + f[bad[1L]]), " trials)")
    check_whole(f, paste0("in the response ", what, " the failures (second column)"), keep)
    if (any(s + f > .Machine$integer.max))
      bad_input("formula: in the response ", what, " the numbers of trials exceed the ",
                "integer range")
    return(list(y = as.integer(s), trials = as.integer(s + f)))
  }
  if (is.factor(y)) y <- as.integer(y != levels(y)[1L])
  if (is.logical(y)) y <- as.integer(y)
  # 0/1 integers, the usual case, are the successes as they are: no
  # per-row copies or masks to check them.
  if (is.integer(y) && is.null(weights) && !anyNA(y) && min(y) >= 0L && max(y) <= 1L)
    return(list(y = unname(y), trials = rep(1L, length(y))))
  if (!is.numeric(y))
    bad_input("formula: the binomial response ", what, " must be cbind(successes, ",
              "failures), a factor, a logical, a 0/1 vector or a proportion with weights")
  y <- as.numeric(y)
  if (!is.null(weights)) {
    # As in glm: a proportion with the numbers of trials as weights.
    check_whole(weights, "the weights (numbers of trials for a proportion response)", keep,
                where = "weights")
    bad <- which(!is.finite(y) | y < 0 | y > 1)
    if (length(bad))
      bad_input("formula: the proportion response ", what, " must lie in [0, 1]; ",
                first_row_text(bad[1L], keep), " has ", format(y[bad[1L]]))
    s <- y * weights
    bad <- which(abs(s - round(s)) > 1e-8 * pmax(1, weights))
    if (length(bad))
      bad_input("weights: proportion times weights must give whole numbers of successes; ",
                first_row_text(bad[1L], keep), " has ", format(y[bad[1L]]), " x ",
                format(weights[bad[1L]]), " = ", format(s[bad[1L]]))
    return(list(y = as.integer(round(s)), trials = as.integer(weights)))
  }
  bad <- which(!(y %in% c(0, 1)))
  if (length(bad))
    bad_input("formula: the binomial response ", what, " must be cbind(successes, ",
              "failures), a factor, a logical or a 0/1 vector (or a proportion with weights ",
              "giving the numbers of trials); ", first_row_text(bad[1L], keep),
              " has ", format(y[bad[1L]]))
  list(y = as.integer(y), trials = rep(1L, length(y)))
}

# Prior weights of a family other than the binomial ones: each row's
# log-density term counts `weights` times (2 is a duplicated row), so they
# must be finite and not negative; NULL stays NULL.
prior_weights_response <- function(weights, keep = NULL) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || is.matrix(weights))
    bad_input("weights must be a numeric vector, not ", format_value(weights))
  bad <- which(!is.finite(weights) | weights < 0)
  if (length(bad))
    bad_input("weights must be finite and not negative but ", first_row_text(bad[1L], keep),
              " has ", format(weights[bad[1L]]))
  as.double(weights)
}

count_response <- function(y, keep = NULL, what = "the response") {
  if (is.matrix(y) || is.factor(y) || !(is.numeric(y) || is.logical(y)))
    bad_input("formula: the count response ", what, " must be a numeric vector")
  # Counts stored as integers need only the checks for NA and negative
  # values; the coercions and masks of check_whole() are per-row copies.
  if (is.integer(y) && !anyNA(y) && min(y) >= 0L) return(unname(y))
  y <- as.numeric(y)
  check_whole(y, paste0("in the response ", what, " the counts"), keep)
  as.integer(y)
}
