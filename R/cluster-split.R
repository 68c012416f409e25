# How the groups of a fit held in memory are cut into shards, one per worker,
# and each shard's rows cut from the master's arrays.

# Shard of every group: contiguous runs in group order, cut where the
# cumulative observation count crosses multiples of N / n (measured at each
# group's middle, so a large group goes to the side holding most of it).
# Shards left empty by a group larger than N / n are dropped, so the result
# numbers the shards 1..m without gaps, m <= n.
shard_of_groups <- function(csize, n) {
  csize <- as.double(csize)
  K <- length(csize)
  if (K == 0L) return(integer(0))
  N <- sum(csize)
  mid <- cumsum(csize) - csize / 2
  s <- if (N > 0) pmin(n - 1, floor(n * mid / N)) + 1 else rep(1, K)
  s <- as.integer(s)
  match(s, unique(s))
}

# The rows of each shard's arrays (of the shards `which`), cut from arrays
# in cluster order: vectors of length N and matrices with N rows are cut by
# rows, `csize` by groups.
split_arrays <- function(arrays, shard, which = seq_len(max(shard))) {
  csize <- arrays$csize
  row_shard <- rep.int(shard, csize)
  N <- length(row_shard)
  lapply(which, function(s) {
    rows <- which(row_shard == s)
    part <- lapply(arrays, function(a) {
      if (is.null(a)) return(NULL)
      if (is.matrix(a) && nrow(a) == N) return(a[rows, , drop = FALSE])
      if (length(a) == N) return(a[rows])
      a
    })
    part$csize <- csize[shard == s]
    part
  })
}

# Shard s's arrays, for the worker that takes it over.
shard_arrays_of <- function(arrays, shard, s) split_arrays(arrays, shard, s)[[1L]]
