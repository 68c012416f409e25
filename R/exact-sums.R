# Exact sums carried between processes (src/exact_sum.h): the workers send
# them, the master merges them and rounds once.

# Exact sums: one per column of each double vector or matrix in the list
# `values`, as a raw vector of 288 bytes per sum; the element-wise merge of
# a list of them; and each sum rounded to the nearest double.
exact_partial <- function(values) {
  .Call("vm_exact_partial", lapply(values, function(v) {
    if (!is.double(v)) storage.mode(v) <- "double"
    v
  }), PACKAGE = "velmoran")
}

exact_combine <- function(parts) .Call("vm_exact_combine", parts, PACKAGE = "velmoran")

exact_round <- function(part) .Call("vm_exact_round", part, PACKAGE = "velmoran")

# The correctly rounded sum of a vector, or the column sums of a matrix.
exact_sum <- function(x) exact_round(exact_partial(list(x)))
