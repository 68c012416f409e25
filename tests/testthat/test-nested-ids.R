# The groups of an interaction of grouping factors, built from the rows'
# combinations, are interaction()'s groups less the unused ones.

test_that("present_interaction() is droplevels(interaction()) for every mix of id types", {
  set.seed(2)
  n <- 80
  a <- factor(sample(letters[1:5], n, TRUE), levels = letters[c(5, 1:4, 6)])
  b <- sample(c(3, 10, 2, 25), n, TRUE)
  s <- sample(c("x", "y", "10", "2"), n, TRUE)
  s_na <- replace(s, c(4, 9), NA)
  for (f in list(list(b, a), list(a, b), list(s, b, a), list(a, s), list(s_na, a), list(a))) {
    expect_identical(velmoran:::present_interaction(f),
                     droplevels(interaction(lapply(f, as.factor), sep = ":", lex.order = FALSE)))
  }
})

test_that("classes numbered across schools cost nothing quadratic", {
  # interaction() would form 4000 x 40000 labels here.
  school <- rep(seq_len(4000), each = 25)
  class <- seq_len(1e5)
  ids <- velmoran:::present_interaction(list(class, school))
  expect_identical(nlevels(ids), 100000L)
  expect_identical(levels(ids)[1:2], c("1:1", "2:1"))
})
