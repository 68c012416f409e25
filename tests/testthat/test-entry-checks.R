# Sizes that disagree raise an R error naming the argument and its value;
# the call never gets to read or write past the arrays the host passed.

valid_call <- function(name) {
  d <- switch(entry_family(name),
    binary = binary_fixture(csize = c(2, 3), p = 2, trials = 2, par = c(0.1, 0.2, 0.5)),
    count = count_fixture(csize = c(2, 3), p = 2, par = c(0.1, 0.2, 0.5, 0.3)),
    two_effect = two_effect_fixture(csize = c(2, 3), p = 2, par = c(0.1, 0.2, 0.5, 0.1, 0.4)),
    two_part = two_part_fixture(csize = c(2, 3), p1 = 2, p2 = 1,
                                par = c(0.1, 0.2, 0.3, 0.5, 0.1, 0.4, 0.8)))
  entry_args(name, d, rule_for(name, d, 3), rep(NaN, out_length(name, d)), 0L)
}

# Each case changes one argument of a valid call (sizes N = 5, K = 2, M = 3,
# csize = (2, 3), p = 2 or p1 = 2, p2 = 1, plen = 7).
bad_sizes <- list(
  list(arg = "N", value = -1L, message = "velmoran: N is -1 but must not be negative"),
  list(arg = "N", value = 8L, message = "velmoran: cluster sizes add up to 5 but N is 8"),
  list(arg = "K", value = -1L, message = "velmoran: K is -1 but must not be negative"),
  list(arg = "M", value = -1L, message = "velmoran: M is -1 but must not be negative"),
  list(arg = "csize", value = c(7L, -2L),
       message = "velmoran: csize[1] is -2 but must not be negative"),
  list(arg = "csize", value = c(2L, 2L), message = "velmoran: cluster sizes add up to 4 but N is 5"),
  list(arg = "p", value = -1L, message = "velmoran: p is -1 but must not be negative"),
  list(arg = "p1", value = -1L, message = "velmoran: p1 is -1 but must not be negative"),
  list(arg = "p2", value = -3L, message = "velmoran: p2 is -3 but must not be negative"),
  list(arg = "q", value = 4L, message = "velmoran: q is 4 but must be 3"),
  list(arg = "q", value = 6L, message = "velmoran: q is 6 but must be 3"),
  list(arg = "plen", value = 6L,
       message = "velmoran: plen is 6 but must be at least p1 + p2 + 4 = 7")
)

test_that("every entry point rejects sizes that disagree", {
  for (name in all_entries) {
    args <- valid_call(name)
    for (case in bad_sizes) {
      if (is.null(args[[case$arg]])) next
      bad <- args
      bad[[case$arg]] <- case$value
      expect_error(do.call(.C, c(list(name), bad, list(NAOK = TRUE, PACKAGE = "velmoran"))),
                   case$message, fixed = TRUE, label = paste(name, "with", case$arg, "=",
                                                             paste(case$value, collapse = ",")))
    }
  }
})
