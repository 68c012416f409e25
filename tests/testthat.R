library(testthat)
library(velmoran)

test_check("velmoran")
