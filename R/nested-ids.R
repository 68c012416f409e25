# The groups of an interaction of grouping factors, built from the
# combinations the rows hold. interaction() forms the labels of every
# combination of the factors' levels before dropping the unused ones, so
# classes numbered across all schools (10^5 classes in 10^4 schools) would
# need 10^9 labels; here sorting the rows' codes finds the combinations
# present, in interaction()'s order (the first factor varying fastest),
# labelled as it labels them. The same factor as
# droplevels(interaction(f, sep = sep, lex.order = FALSE)).
present_interaction <- function(f, sep = ":") {
  f <- lapply(f, as.factor)
  if (length(f) == 1L) return(droplevels(f[[1L]]))
  codes <- lapply(f, as.integer)
  N <- length(codes[[1L]])
  missing <- Reduce(`|`, lapply(codes, is.na))
  id <- rep(NA_integer_, N)
  rows <- which(!missing)
  if (!length(rows))
    return(structure(id, levels = character(0), class = "factor"))
  o <- rows[do.call(order, unname(rev(lapply(codes, `[`, rows))))]
  sorted <- lapply(codes, `[`, o)
  n <- length(o)
  fresh <- c(TRUE, Reduce(`|`, lapply(sorted, function(v) v[-1L] != v[-n])))
  id[o] <- cumsum(fresh)
  first <- o[fresh]
  labels <- do.call(paste, c(lapply(f, function(v) as.character(v[first])), sep = sep))
  structure(id, levels = labels, class = "factor")
}
