# The path of the library's vectorised per-observation terms, and the check
# of VELMORAN_SIMD at load.

#' The instruction set of the vectorised terms
#'
#' The library evaluates the logistic (one trial) and Poisson terms of a
#' random-intercept model in blocks of observations, compiled for several
#' instruction sets; at load it takes the widest this processor supports, or
#' the one named by the environment variable \code{VELMORAN_SIMD}
#' (\code{"scalar"}, the per-term reference loop; \code{"baseline"};
#' \code{"avx2"}; \code{"avx512"}).  Every vectorised path gives the same
#' results, bit for bit; the scalar loop sums the terms in another order
#' (within about 1e-15 relative).
#'
#' @param path \code{NULL} to report the active path, or the name of the path
#'   to switch to.
#' @return The active path's name.
#' @keywords internal
#' @noRd
simd_path <- function(path = NULL) {
  if (!is.null(path) && !(is.character(path) && length(path) == 1L && !is.na(path))) {
    stop("'path' must be NULL or one string, not ", deparse(path), call. = FALSE)
  }
  as.character(.Call("velmoran_simd", path, PACKAGE = "velmoran"))
}

.onLoad <- function(libname, pkgname) {
  rejected <- attr(.Call("velmoran_simd", NULL, PACKAGE = "velmoran"), "rejected")
  if (nzchar(rejected)) {
    warning("VELMORAN_SIMD = \"", rejected, "\" names no path this processor can run ",
            "(\"scalar\", \"baseline\", \"avx2\" or \"avx512\"); using \"",
            .Call("velmoran_simd", NULL, PACKAGE = "velmoran")[[1L]], "\"", call. = FALSE)
  }
}
