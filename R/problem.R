# A prepared problem: the data of one model handed to the library once, then
# evaluated at many parameter vectors by the adaptive Gauss-Hermite routines.
#
# vm_problem() coerces and checks the data and gives it to the library, which
# keeps the vectors themselves (no copy) behind an external pointer, together
# with the conditional modes of the last warm-started evaluation. Each
# vm_evaluate() then passes only the parameter vector and the rule, and gets
# the log-likelihood, its gradient and, on request, the per-cluster pieces.

#' Prepare a model's data for repeated evaluation
#'
#' Checks the data of one model and hands it to the native library, which
#' keeps it for every later \code{vm_evaluate()} of the problem without
#' copying it again. The rows must already be ordered cluster by cluster:
#' cluster \code{i} owns the \code{csize[i]} consecutive rows after those of
#' clusters \code{1, ..., i - 1}.
#'
#' The library keeps the vectors passed here (after coercion to integer or
#' double storage) and marks them as shared, so that a later change to the
#' caller's copy duplicates it and leaves the problem's data alone.
#'
#' @param model one of \code{"logit"}, \code{"probit"}, \code{"poisson"},
#'   \code{"negbin"}, \code{"twopart"}.
#' @param dims number of correlated random effects, 1 to 6 (1 for
#'   \code{"twopart"}, which always has the occurrence and the amount effect
#'   and integrates the first adaptively).
#' @param csize cluster sizes: whole numbers, not negative.
#' @param X fixed-effects design, a numeric matrix with \code{sum(csize)}
#'   rows (a vector is one column).
#' @param y responses: successes (binomial) or counts, whole numbers not
#'   negative; \code{TRUE}/\code{FALSE} are read as 1/0.
#' @param trials number of trials per row (binomial models); \code{NULL}
#'   means 1 per row.
#' @param offset offset of the linear predictor (count models), or
#'   \code{NULL}.
#' @param Z random-effect design: for \code{dims = 1} \code{NULL} (a random
#'   intercept) or a numeric vector of length \code{sum(csize)} (a single
#'   slope); for \code{dims} of 2 or more a numeric matrix with \code{dims}
#'   columns.
#' @param X1,X2 designs of the occurrence and the amount part (two-part
#'   model); for the zero-inflated counts X2 is the design of the zero
#'   part (its coefficients follow the fixed effects in \code{par}).
#' @param prior_weights prior weights, or \code{NULL}: each row's
#'   log-density term is multiplied by its weight (2 counts the row twice).
#'   Finite and not negative; not for the binomial families (whose weights
#'   are the trials) or the two-part model.
#' @param offset2 the offset of the zero part's linear predictor
#'   (zero-inflated and hurdle counts), or \code{NULL}.
#' @param categories the number J of ordered categories (ordinal models,
#'   whose responses are 1 to J); its J - 1 threshold parameters follow the
#'   fixed effects in \code{par}.
#' @param ybin occurrence indicator, 0/1 or logical (two-part model).
#' @param ycont amounts (two-part model); read only where \code{ybin} is 1.
#' @return An object of class \code{"vm_problem"}: a list with the external
#'   pointer \code{ptr}, \code{model}, \code{dims}, the numbers of clusters
#'   \code{K}, observations \code{N} and parameters \code{npar}, and
#'   \code{p} (or \code{p1} and \code{p2}). The pointer does not survive
#'   serialization: a problem saved or sent to another process must be
#'   prepared again there.
#' @seealso \code{\link{vm_evaluate}}, \code{\link{gauss_hermite}}
#' @keywords internal
vm_problem <- function(model, dims = 1L, csize, X, y, trials = NULL, offset = NULL, Z = NULL,
                       X1, X2, ybin, ycont, prior_weights = NULL, offset2 = NULL,
                       categories = NULL) {
  if (!is.character(model) || length(model) != 1L || !(model %in% family_names()))
    stop("velmoran: model is ", format_value(model), " but must be one of ",
         paste0("\"", family_names(), "\"", collapse = ", "), call. = FALSE)
  fam <- family_object(model)
  if (!is.numeric(dims) || length(dims) != 1L || !(dims %in% 1:6))
    stop("velmoran: dims is ", format_value(dims), " but must be 1 to 6", call. = FALSE)
  dims <- as.integer(dims)
  csize <- problem_whole(csize, "csize")
  N <- sum(as.numeric(csize))
  if (!is.null(fam$parts)) {
    if (dims != 1L)
      stop("velmoran: dims is 2 but the twopart model takes dims = 1 (its amount effect is ",
           "integrated in closed form)", call. = FALSE)
    problem_refuses(model, categories = categories)
    problem_refuses(model, trials = trials, offset = offset, Z = Z,
                  X = if (!missing(X)) X, y = if (!missing(y)) y, prior_weights = prior_weights,
                  offset2 = offset2)
    problem_needs(model, X1 = missing(X1), X2 = missing(X2), ybin = missing(ybin),
         ycont = missing(ycont))
    X1 <- problem_design(X1, "X1", N)
    X2 <- problem_design(X2, "X2", N)
    ybin <- problem_whole(ybin, "ybin", N)
    ycont <- problem_doubles(ycont, "ycont", N)
    ptr <- .Call("velmoran_prepare", model, dims, csize, X1, ncol(X1), NULL, ybin, NULL, NULL,
                 X2, ncol(X2), ycont, NULL, NULL, PACKAGE = "velmoran")
    p <- list(p1 = ncol(X1), p2 = ncol(X2))
    npar <- ncol(X1) + ncol(X2) + 4L
  } else {
    sides <- family_sides(model) > 0L
    # Side values whose coefficients follow from the response alone (the
    # ordinal thresholds) take their count, not a design.
    counted <- sides && !family_side_design(model)
    if (counted) {
      problem_needs(model, categories = is.null(categories))
      categories <- problem_whole(categories, "categories")
      if (length(categories) != 1L || categories < 2L)
        stop("velmoran: categories is ", format_value(categories), " but must be one whole ",
             "number of at least 2", call. = FALSE)
      problem_refuses(model, X2 = if (!missing(X2)) X2, offset2 = offset2)
    } else {
      problem_refuses(model, categories = categories)
    }
    if (!sides) problem_refuses(model, offset2 = offset2)
    problem_refuses(model, X1 = if (!missing(X1)) X1, X2 = if (!sides && !missing(X2)) X2,
                  ybin = if (!missing(ybin)) ybin, ycont = if (!missing(ycont)) ycont)
    if (sides && !counted) {
      problem_needs(model, X2 = missing(X2))
      X2 <- problem_design(X2, "X2", N)
      if (!is.null(offset2)) offset2 <- problem_doubles(offset2, "offset2", N)
    }
    problem_needs(model, X = missing(X), y = missing(y))
    binomial <- fam$trials
    if (!fam$offset) problem_refuses(model, offset = offset)
    if (!fam$trials) problem_refuses(model, trials = trials)
    else problem_refuses(model, prior_weights = prior_weights)
    if (!is.null(prior_weights)) prior_weights <- problem_doubles(prior_weights, "prior_weights", N)
    X <- problem_design(X, "X", N)
    y <- if (family_response(model) == "double") problem_doubles(y, "y", N)
         else problem_whole(y, "y", N)
    if (binomial) {
      trials <- if (is.null(trials)) rep(1L, N) else problem_whole(trials, "trials", N)
      # No success count above the fewest trials: no row to look for.
      bad <- if (N > 0 && max(y) > min(trials)) which(y > trials)
      if (length(bad))
        stop("velmoran: y[", bad[1L], "] is ", y[bad[1L]], " but trials[", bad[1L], "] is ",
             trials[bad[1L]], call. = FALSE)
    }
    if (!is.null(offset)) offset <- problem_doubles(offset, "offset", N)
    Z <- problem_effects(Z, dims, N)
    p2 <- if (counted) categories - 1L else if (sides) ncol(X2)
    ptr <- .Call("velmoran_prepare", model, dims, csize, X, ncol(X), Z, y, trials, offset,
                 if (sides && !counted) X2, p2, NULL, prior_weights, offset2,
                 PACKAGE = "velmoran")
    p <- if (sides) list(p = ncol(X), p2 = p2) else list(p = ncol(X))
    npar <- ncol(X) + (if (sides) p2 else 0L) + (dims * (dims + 1L)) %/% 2L
    npar <- npar + length(fam$extras)
  }
  structure(c(list(ptr = ptr, model = model, dims = dims, K = length(csize),
                   N = as.integer(N), npar = as.integer(npar)), p),
            class = "vm_problem")
}

#' Evaluate a prepared problem at one parameter vector
#'
#' Integrates every cluster with the adaptive Gauss-Hermite rule: the
#' caller's nodes for the standard normal density are centred at the
#' cluster's conditional mode and scaled by the curvature there (a product
#' rule over all node pairs for two effects). One node at 0 with weight 1
#' is the Laplace approximation.
#'
#' @param prob a problem from \code{vm_problem()}.
#' @param par the parameter vector on the library's scale: the fixed
#'   effects, then the lower-triangular factor F of the effects' covariance
#'   F F^T packed column by column (\code{sigma} for one effect, \code{R11,
#'   R21, R22} for two), then \code{log theta} for the negative binomial;
#'   for the two-part model \code{beta1, beta2, R11, R21, R22, sigma_e}.
#' @param nodes,weights Gauss-Hermite nodes and weights for the standard
#'   normal density, as \code{\link{gauss_hermite}} returns them (the
#'   product rule over the effects), or a matrix of nodes with one row per
#'   point and one column per effect and its weights (an explicit grid, for
#'   instance a sparse one; weights may be negative).
#' @param cluster also return the per-cluster log-likelihoods and scores.
#' @param re also return the conditional modes of the effects and their
#'   conditional covariances.
#' @param warm start the search for each cluster's mode at the mode the
#'   previous warm evaluation of \code{prob} found, and keep the new modes
#'   for the next one. \code{FALSE} starts from 0 and leaves the kept modes
#'   as they are. The result does not depend on the start beyond the
#'   tolerance of the mode search.
#' @param control \code{NULL} for the library's defaults, or
#'   \code{c(tolerance, iteration cap)} of the mode search.
#' @return A list: \code{loglik}; \code{gradient} (length \code{npar});
#'   \code{cluster_loglik} (length \code{K}) and \code{cluster_score}
#'   (\code{K x npar}), or \code{NULL} unless \code{cluster}; \code{modes}
#'   (\code{K x d}, the modes of the effects on their own scale) and
#'   \code{condvar} (\code{K x d(d+1)/2}: the conditional variance, or the
#'   packed \code{v11, v21, v22}), or \code{NULL} unless \code{re};
#'   \code{newton}, the mean number of Newton steps per cluster, and
#'   \code{fallback}, the number of clusters whose mode search hit the
#'   iteration cap or fell back from Newton's step. For the two-part model
#'   \code{d = 2}: the occurrence and the amount effect.
#' @keywords internal
vm_evaluate <- function(prob, par, nodes, weights, cluster = FALSE, re = FALSE, warm = TRUE,
                        control = NULL) {
  if (!inherits(prob, "vm_problem"))
    stop("velmoran: prob is not a problem from vm_problem()", call. = FALSE)
  if (!is.numeric(par)) stop("velmoran: par must be numeric", call. = FALSE)
  if (!is.numeric(nodes)) stop("velmoran: nodes must be numeric", call. = FALSE)
  if (!is.numeric(weights)) stop("velmoran: weights must be numeric", call. = FALSE)
  if (!is.null(control) && !is.numeric(control))
    stop("velmoran: control must be NULL or numeric", call. = FALSE)
  # A matrix of nodes is an explicit grid (one row per point): its dimensions stay.
  if (is.matrix(nodes)) storage.mode(nodes) <- "double" else nodes <- as.double(nodes)
  .Call("velmoran_evaluate", prob$ptr, as.double(par), nodes, as.double(weights),
        problem_flag(cluster, "cluster"), problem_flag(re, "re"), problem_flag(warm, "warm"),
        if (!is.null(control)) as.double(control), PACKAGE = "velmoran")
}

#' @describeIn vm_evaluate forget the kept modes: the next warm evaluation
#'   starts every cluster's mode search from 0.
vm_reset <- function(prob) {
  if (!inherits(prob, "vm_problem"))
    stop("velmoran: prob is not a problem from vm_problem()", call. = FALSE)
  invisible(.Call("velmoran_reset", prob$ptr, PACKAGE = "velmoran"))
}

# The kept standardized modes (b = R z), K x d; NaN where none is kept.
vm_modes <- function(prob) .Call("velmoran_modes", prob$ptr, PACKAGE = "velmoran")

#' @export
print.vm_problem <- function(x, ...) {
  live <- .Call("velmoran_live", x$ptr, PACKAGE = "velmoran")
  two_part <- !is.null(x$p1)
  sizes <- if (two_part) paste0("p1 = ", x$p1, ", p2 = ", x$p2) else paste0("p = ", x$p)
  effects <- if (two_part) "occurrence and amount effects"
             else if (x$dims == 1L) "1 effect" else "2 effects"
  cat("velmoran problem: ", x$model, " model, ", effects, ", ", x$K, " clusters, ", x$N,
      " observations, ", x$npar, " parameters (", sizes, ")\n", sep = "")
  if (!live) cat("(prepared in another R session: prepare it again with vm_problem())\n")
  invisible(x)
}

# ---- Coercion and checks of the data ---------------------------------------

problem_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop("velmoran: ", name, " is ", format_value(x), " but must be TRUE or FALSE",
         call. = FALSE)
  x
}

# Whole numbers as an integer vector (of length n when given), refusing NA,
# fractions, negative values and values beyond the int range.
problem_whole <- function(x, name, n = NULL) {
  if (!is.numeric(x) && !is.logical(x))
    stop("velmoran: ", name, " is of class ", class(x)[1L], " but must be numeric",
         call. = FALSE)
  if (!is.null(n) && length(x) != n)
    stop("velmoran: ", name, " has length ", length(x), " but must have length ", n,
         " (the sum of the cluster sizes)", call. = FALSE)
  if ((is.integer(x) || is.logical(x)) && (length(x) == 0L || (!anyNA(x) && min(x) >= 0L))) {
    bad <- integer(0)
  } else if (is.integer(x) || is.logical(x)) {
    bad <- which(is.na(x) | x < 0L)
  } else {
    bad <- which(is.na(x) | x < 0 | x != round(x) | x > .Machine$integer.max)
  }
  if (length(bad)) {
    i <- bad[1L]
    stop("velmoran: ", name, "[", i, "] is ", format(x[i]),
         " but must be a whole number not below 0", call. = FALSE)
  }
  if (is.integer(x)) return(x)
  storage.mode(x) <- "integer"
  x
}

problem_doubles <- function(x, name, n) {
  if (!is.numeric(x) && !is.logical(x))
    stop("velmoran: ", name, " is of class ", class(x)[1L], " but must be numeric",
         call. = FALSE)
  if (length(x) != n)
    stop("velmoran: ", name, " has length ", length(x), " but must have length ", n,
         " (the sum of the cluster sizes)", call. = FALSE)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# A design: a numeric matrix (or vector, one column) with n rows, in double
# storage; the dimension attribute is kept so that ncol() gives p.
problem_design <- function(x, name, n) {
  if (!is.numeric(x) && !is.logical(x))
    stop("velmoran: ", name, " is of class ", class(x)[1L], " but must be a numeric matrix",
         call. = FALSE)
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (length(dim(x)) != 2L)
    stop("velmoran: ", name, " has ", length(dim(x)), " dimensions but must be a matrix",
         call. = FALSE)
  if (nrow(x) != n)
    stop("velmoran: ", name, " has ", nrow(x), " rows but the cluster sizes add up to ", n,
         call. = FALSE)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

problem_effects <- function(Z, dims, N) {
  if (dims == 1L) {
    if (is.null(Z)) return(NULL)
    if (!is.null(dim(Z)) && !(length(dim(Z)) == 2L && ncol(Z) == 1L))
      stop("velmoran: Z has ", ncol(Z), " columns but one effect takes one column",
           call. = FALSE)
    return(problem_doubles(as.vector(Z), "Z", N))
  }
  if (is.null(Z))
    stop("velmoran: Z is NULL but ", dims, " effects need a matrix with ", dims, " columns",
         call. = FALSE)
  if (!is.matrix(Z) || ncol(Z) != dims)
    stop("velmoran: Z has ", if (is.matrix(Z)) ncol(Z) else 1L,
         " columns but ", dims, " effects need ", dims, call. = FALSE)
  problem_design(Z, "Z", N)
}

# Arguments the model does not use must not be given: they would be ignored.
problem_refuses <- function(model, ...) {
  given <- list(...)
  given <- names(given)[!vapply(given, is.null, TRUE)]
  if (length(given))
    stop("velmoran: ", given[1L], " is given but the ", model, " model does not use it",
         call. = FALSE)
}

problem_needs <- function(model, ...) {
  missing_args <- c(...)
  if (any(missing_args))
    stop("velmoran: the ", model, " model needs ", names(missing_args)[missing_args][1L],
         call. = FALSE)
}
