# Fitting functions: formula in, maximum-likelihood fit out.

# The random-effect structure of the grouping term: "intercept" (1 | g),
# "slope" (0 + x | g), "correlated" (1 + x | g, any number of effects up to
# max_effects) or "uncorrelated" (1 + x || g), with its columns of Z.
re_structure <- function(a) {
  zn <- if (is.null(a$Z)) a$re_names else colnames(a$Z)
  term <- if (is.null(a$re_blocks)) paste0("(", deparse1l(a$bar), ")")
          else paste(a$re_term_forms, collapse = " + ")
  d <- length(zn)
  if (d == 0L) bad_input("formula: the term ", term, " holds no random effect")
  if (d > max_effects)
    bad_input("formula: the term ", term, " gives ", d, " random effects (",
              paste(zn, collapse = ", "), ") but at most ", max_effects,
              " are available per grouping factor")
  if (!is.null(a$re_blocks))
    return(list(dims = d, form = "blocks", terms = zn, term = term,
                blocks = a$re_blocks))
  form <- if (d == 1L) {
    if (identical(zn, "(Intercept)")) "intercept" else "slope"
  } else if (a$uncorrelated) "uncorrelated" else "correlated"
  list(dims = d, form = form, terms = zn, term = term)
}

check_points <- function(points, rule, dims, K) {
  if (is.null(points)) return(default_points(rule, dims))
  M <- check_point_count(points, "points")
  top <- max_points(rule, dims, K)
  if (M > top)
    bad_input("points is ", M, " but the ", rule, " rule can use at most ", top,
              switch(rule,
                     AGQ = if (dims <= 2L)
                             " (beyond that the Gauss-Hermite weights fall below the double range)"
                           else paste0(" per coordinate for ", dims, " effects (", top, "^",
                                       dims, " product nodes per cluster); give tol instead, ",
                                       "which spends nodes only on the clusters that need them"),
                     GH = " (Gauss-Legendre nodes beyond that lose accuracy)",
                     QMC = paste0(" for ", K, " clusters (the points of all clusters ",
                                  "must fit in one R vector)")))
  M
}

# The response column as the formula writes it, for messages.
response_name <- function(a) deparse1l(a$formula[[2L]])

use_start <- function(start, theta0) {
  if (is.null(start)) return(theta0)
  if (!is.numeric(start) || length(start) != length(theta0) || any(!is.finite(start)))
    bad_input("start must be ", length(theta0), " finite numbers (",
              paste(names(theta0), collapse = ", "), ")")
  if (!is.null(names(start)) && !identical(names(start), names(theta0)))
    bad_input("start has names ", paste(names(start), collapse = ", "),
              " but the parameters are ", paste(names(theta0), collapse = ", "))
  stats::setNames(as.double(start), names(theta0))
}

# Weights, offset and subset are evaluated as model.frame() evaluates
# them: in data, then in the formula's environment.
eval_data_arg <- function(expr, data, formula) {
  env <- environment(formula)
  if (is.data.frame(data)) eval(expr, data, env) else eval(expr, env)
}

eval_weights <- function(expr, data, formula, name = "weights") {
  w <- eval_data_arg(expr, data, formula)
  if (is.null(w)) return(NULL)
  if (!is.numeric(w))
    bad_input(name, " must be numeric, not ", class(w)[1L])
  w
}

# subset as a logical vector over the caller's rows (missing values select
# nothing, as in model.frame()); indices and negative indices as in `[`.
eval_subset <- function(expr, data, formula, n) {
  s <- eval_data_arg(expr, data, formula)
  if (is.null(s)) return(NULL)
  if (is.logical(s)) {
    if (length(s) != n)
      bad_input("subset is a logical vector of length ", length(s), " but the data have ",
                n, " rows")
    return(!is.na(s) & s)
  }
  if (!is.numeric(s) || anyNA(s) || any(s != round(s)) || any(abs(s) > n) ||
      (any(s < 0) && any(s > 0)))
    bad_input("subset must be a logical vector or row numbers between 1 and ", n)
  out <- logical(n)
  out[s] <- TRUE
  out
}

data_rows <- function(formula, data) {
  if (is.data.frame(data)) return(nrow(data))
  nrow(stats::get_all_vars(formula, data = environment(formula)))
}

#' Fit a random-effects model for clustered binomial or count responses
#'
#' Maximises the marginal likelihood of a generalized linear model with
#' normal random effects shared by the rows of each cluster, the effects
#' integrated out cluster by cluster by the library's routines.
#'
#' Models: binomial responses with the \code{"logit"} or \code{"probit"}
#' link, given as \code{cbind(successes, failures)}, a 0/1, logical or
#' factor response, or a proportion with \code{weights} giving the numbers
#' of trials (as in \code{glm}); Poisson and negative binomial counts
#' (variance \eqn{\mu + \mu^2/\theta}) with an optional offset,
#' \code{y ~ x + offset(log(t)) + (1 | g)}.
#'
#' Random effects, one grouping factor, for every family:
#' \itemize{
#'   \item \code{(1 | g)}: a random intercept;
#'   \item \code{(0 + x | g)}: a single random slope, without an intercept;
#'   \item \code{(1 + x | g)} or \code{(x | g)}: a correlated intercept and slope;
#'   \item \code{(1 + x1 + x2 | g)}, \code{(0 + x1 + x2 | g)}: any number of
#'     correlated effects up to 6, a factor among them giving its contrast
#'     columns (\code{(1 + f | g)}) as in lme4;
#'   \item \code{(1 + x || g)}, \code{(x1 + x2 || g)}: independent effects
#'     (a diagonal covariance);
#'   \item \code{(1 | g) + (0 + x1 + x2 | g)}: several terms of the same
#'     factor, one block of a block-diagonal covariance each (correlated
#'     within a term, independent between terms), integrated jointly as one
#'     effect of g with up to 6 columns in all (adaptive rule only).
#'     \code{VarCorr} lists the terms as lme4 does (\code{g}, \code{g.1},
#'     ..), \code{ranef} gives one data frame of g with every column, and
#'     \code{predict(re.form = ~ (1 | g))} keeps the effects of the terms it
#'     names.
#' }
#' Terms of several grouping factors, crossed \code{(1 | a) + (1 | b)},
#' partially crossed, nested \code{(1 | a/b)} or \code{(1 | a) + (1 | a:b)},
#' with vector effects in any term (\code{(1 + x | a) + (1 | b)}), are
#' fitted by the Laplace approximation over all the effects jointly: the
#' curvature of the joint log density is a sparse matrix, factorised by a
#' sparse Cholesky factorisation with a fill-reducing ordering found once,
#' the joint mode found by Newton's method from the last one, and the
#' gradient is exact (the mode's derivative and that of the log-determinant,
#' from the sparse inverse subset of the factor). Such fits take
#' \code{points = 1} only (the default for them, noted in the fit), no
#' \code{tol}, no \code{cluster}; they have class \code{"vm_crossed"}
#' (see \code{\link{vm_crossed-methods}}). More than six effects of one
#' factor are not available and are refused. Nested grouping of 2 to 4 levels,
#' \code{(1 | a/b)}, \code{(1 | a/b/c)}, \code{(1 | a) + (1 | a:b)} or plain factors
#' whose levels the data nest, each level with effects of its own on up to 3
#' columns (8 in all, as in \code{(1 + x | a) + (1 | a:b)}), is fitted instead by
#' nested adaptive quadrature where \code{points} is unset or above 1: by
#' default to \code{tol}, the nodes per effect of every level chosen so that
#' the estimated error of the total log-likelihood at the estimate is at
#' most \code{tol} (reported in \code{fit$integration} and by summary), or
#' \code{points} nodes per effect at every level; class \code{"vm_nested_fit"}.
#' Nested fits run over \code{cluster} too, in shards of whole top-level groups,
#' with the bits of the one-process fit, and over \code{data = vm_shards(...)}
#' when the nesting is written \code{a/b} or \code{a + a:b} (every top-level
#' group within one shard; the methods that read rows need the data in
#' memory). Rows need not be grouped by cluster: they are ordered by the
#' grouping factor for the library and results are given in the caller's
#' row order.
#'
#' Integration: by default the adaptive Gauss-Hermite rule (\code{rule =
#' "AGQ"}): for every cluster the nodes are centred at the conditional mode
#' of the effects and scaled by the curvature there. By default each
#' cluster gets the fewest nodes that keep its share \code{tol / K} of an
#' absolute bound \code{tol} on the error of the total log-likelihood, the
#' error of each cluster estimated by comparing two rules of neighbouring
#' order: from 4 to 40 nodes for one effect, 4 x 4 to 30 x 30 pairs for two,
#' 4^3 to 20^3 product nodes for three, and full products up to 14^4, 9^5
#' and 8^6 for four to six. The counts are chosen after a first run at a
#' rough rule, held fixed while the optimiser runs, then checked at the
#' estimate; where the clusters need more nodes there, they are raised and
#' the fit continues from the estimate. The summary reports the estimated
#' error (\code{fit$integration}). \code{points = n} fixes n nodes per
#' coordinate for every cluster instead (full products for three or more
#' effects, at most a million nodes per cluster); \code{points = 1}
#' is the Laplace approximation for any number of effects. The data are
#' handed to the library once per fit, and the modes of one evaluation are
#' the starting points of the next. The fixed
#' rules \code{"GH"} (Gauss-Legendre nodes mapped to the normal scale, 50
#' nodes, 20 x 20 for two effects) and \code{"QMC"} (randomized
#' quasi-Monte Carlo, 1000 points) are kept for comparison; they are
#' available for the random intercept of every family and for two effects
#' of the logistic model.
#'
#' The optimiser works on an unconstrained scale: the fixed effects, the log
#' of a random-effect standard deviation, the log of the negative binomial
#' size, and for two or more effects the entries of the lower-triangular
#' factor R with covariance R R^T, column by column, the diagonal on the log
#' scale ((log R11, R21, log R22) for two; the entries below the diagonal
#' held at 0 for uncorrelated effects). The adaptive rule gives the gradient in every
#' parameter analytically; the fixed rules give that of the fixed effects,
#' and central differences the rest. Standard errors come from the observed
#' information, a forward-difference Hessian of the gradient at the optimum.
#' The negative binomial size is limited to 1e3 sqrt(N) times the counts'
#' root mean square, where the model is the Poisson one to within 1e-3 in
#' the log-likelihood. When the size runs to that limit (or the fit stops on
#' the flat approach to it), the Poisson fit of the same counts is the
#' maximum: its log-likelihood and estimates are reported, with the size at
#' the limit, treated as known, and the message "size at its limit: the
#' Poisson model".
#'
#' Checks: a rank-deficient fixed-effects design loses its aliased columns
#' (with a message, as in lme4); a constant response and complete or
#' quasi-complete separation by the fixed effects, and binomial data
#' whose every group is all 0 or all 1 (every group of one 0/1 row among
#' them: the random-effect sd is not identified), are reported with a
#' warning, and such a fit is not reported as converged, since its maximum
#' lies at infinity. Infinite predictors and offsets are refused, naming the
#' column. A fit is singular (\code{fit$singular}) when a
#' random-effect sd vanishes (its contribution to the linear predictor is
#' below 1e-4) or the covariance is rank deficient: an effect's multiple
#' correlation with the effects before it within 1e-6 of 1 (for two
#' effects, a correlation within 1e-6 of +-1); the flat parameters
#' are then treated as known for the standard errors, with a warning. After
#' a fit with \code{points} the log-likelihood at the estimate is computed
#' again with twice the points, with a warning when the two differ by more
#' than 1e-3 (\code{fit$accuracy}); such a fit (Laplace fits excepted) is
#' not reported as converged. A fit to \code{tol} warns when its estimated
#' error exceeds \code{tol}. A fit is reported as converged when the
#' optimiser says so (or stops at a family's capped iteration count, false
#' or singular convergence, after which Newton steps on the observed
#' information finish the maximisation) and a further Newton step would
#' raise the log-likelihood by at most 1e-3 (1e-4 for the overruled
#' verdicts); otherwise it warns. An evaluation can be interrupted (Ctrl-C,
#' \code{setTimeLimit}) within a fraction of a second.
#'
#' @param formula a two-sided formula with the random-effect terms of one
#'   grouping factor; see Details.
#' @param data a data frame; by default the variables are taken from the
#'   formula's environment. With \code{y ~ .}, every column not otherwise
#'   used.
#' @param family \code{"binomial"}, \code{"poisson"}, \code{"negbin"},
#'   \code{"nbinom1"} (variance mu (1 + alpha)), \code{"gaussian"},
#'   \code{"Gamma"}, \code{"beta"}, \code{"truncated_poisson"} or
#'   \code{"truncated_nbinom2"} (counts of at least 1: the count family
#'   over 1 - f(0)), or a family object such as
#'   \code{binomial(link = "probit")}, \code{binomial(link = "cloglog")},
#'   \code{gaussian()}, \code{gaussian(link = "log")} or
#'   \code{Gamma(link = "log")}; or \code{"ordinal"} for an ordered factor
#'   response with J categories: P(y <= j) = F(theta_j - eta) with ordered
#'   thresholds theta_1 < ... < theta_(J-1) and a linear predictor without
#'   intercept. The thresholds are estimated as theta_1 and the logs of
#'   their increments, and reported on their own scale, named \code{"1|2"},
#'   \code{"2|3"}, ... from the levels (\code{summary(fit)$thresholds},
#'   \code{confint}); \code{predict(type = "prob")} gives the chances of
#'   every category, \code{fitted} each row's chance of its own, and
#'   \code{simulate} ordered factors.
#' @param link for the binomial family \code{"logit"} (default),
#'   \code{"probit"} or \code{"cloglog"}; for the Gaussian family
#'   \code{"identity"} (default) or \code{"log"}; for the Gamma family
#'   \code{"log"}; for the ordinal family the cumulative \code{"logit"}
#'   (default) or \code{"probit"}.
#' @param zi for Poisson and negative binomial counts, a one-sided formula
#'   of fixed effects for the zero-inflation probability pi (logit link): a
#'   count is 0 with probability pi and otherwise drawn from the count
#'   family, whose random effects the rule integrates as without it; an
#'   \code{offset()} term in it is the zero part's offset (\code{~ x +
#'   offset(o)}). Its coefficients are named \code{zi~} and the column; \code{predict}
#'   gives \code{type = "zprob"} (pi), \code{"conditional"} (the count
#'   mean) and \code{"response"} ((1 - pi) times the count mean).
#'   A random intercept of the count part's grouping factor may be added,
#'   \code{zi = ~ x + (1 | g)}: it is the last of the group's random effects
#'   (\code{zi~(Intercept)} in \code{VarCorr}, \code{ranef} and
#'   \code{confint}), correlated with the count part's effects, which must
#'   then form one correlated term, and the rule integrates all of them
#'   jointly. Such fits take their data in memory (no \code{vm_shards});
#'   \code{cluster} spreads their groups over workers.
#' @param weights prior weights, evaluated in \code{data} as in \code{glm}.
#'   For a binomial proportion response, the numbers of trials: the
#'   successes \code{weights * y} must be whole numbers. For the other
#'   families (the ordinal ones too), each row's log density is multiplied
#'   by its weight (finite,
#'   not negative), so a weight of 2 counts the row twice, as glmmTMB has
#'   it; the scores in the mean are \code{glm}'s weighted ones (the
#'   dispersion of a row is the family's over its weight). Unlike
#'   \code{lmer}'s Gaussian weights, which scale the residual variance
#'   alone, the residual sd is then that of the duplicated rows. Prior
#'   weights of these families go with the random-effect terms of one
#'   grouping factor and \code{rule = "AGQ"}; \code{simulate} draws each
#'   row once. Rows with weights of 0 are dropped with a message and not
#'   counted in \code{nobs}, as in \code{glm}.
#' @param subset rows of the data to use: a logical vector or row numbers,
#'   evaluated in \code{data} (as in \code{glm}); row numbers in messages
#'   stay those of \code{data}.
#' @param offset an offset of the linear predictor (every family but the
#'   binomial ones), evaluated in \code{data}; it adds to any \code{offset()} term of the
#'   formula.
#' @param rule \code{"AGQ"} (default), \code{"GH"} or \code{"QMC"}; see Details.
#' @param points number of integration points per cluster (per coordinate
#'   for q of two or more effects, which use the \code{points^q} products),
#'   the same for every cluster; by default AGQ integrates to \code{tol}, GH
#'   takes 50 (20 for two effects) and QMC 1000. At most what the rule can
#'   use: 300 for AGQ with one or two effects, a million product nodes beyond
#'   (100 per coordinate for three), 1000 for GH.
#' @param tol the absolute error allowed in the log-likelihood at the
#'   estimate, for the adaptive rule when \code{points} is not given
#'   (default 1e-4); see Details. The fixed rules take \code{points}
#'   instead.
#' @param seed seed for the QMC points (see \code{\link{qmc_points}}); the
#'   points are drawn once and held fixed during the optimisation.
#' @param start optional starting values on the unconstrained scale, in the
#'   order of the fit's \code{theta}; by default from a fixed-effects
#'   \code{glm} (on more than 50000 rows, that of every tenth row).
#' @param optimizer \code{"nlminb"} or \code{"BFGS"} (\code{optim}).
#' @param control list of settings of the optimiser (those of
#'   \code{nlminb} or \code{optim}); other names are refused.
#' @param na.action how rows with missing values are handled: a function or
#'   its name, e.g. \code{"na.omit"} or \code{"na.exclude"}.
#' @param cluster a cluster from the parallel package (socket, fork or MPI)
#'   over which the groups are sharded; see \code{\link{vm_cluster}}.
#' @param threads library threads per worker process of \code{cluster}; see
#'   \code{\link{vm_cluster}}.
#' @param timeout seconds a worker of \code{cluster} may take to answer one
#'   call (an evaluation, or receiving and preparing its shard) before it is
#'   taken as lost; by default 20 times the slowest evaluation so far, at
#'   least 60 s (600 s until the first evaluation has returned; loading
#'   velmoran on the workers is given at least 60 s). See
#'   \code{\link{vm_cluster}}.
#' @param on_worker_loss what a fit over \code{cluster} does when a worker
#'   dies or stops answering: \code{"recover"} moves its shards to the other
#'   workers and goes on, to the same result as without the fault;
#'   \code{"replace"} starts a new worker on the lost worker's host (by
#'   \code{parallel::makePSOCKcluster(host)}, or \code{makeForkCluster(1)}
#'   for a fork cluster), gives it the shards and goes on, to the same
#'   result; a function of the host name that returns a cluster (for
#'   example \code{function(host) parallel::makePSOCKcluster(host, rscript =
#'   "/opt/R/bin/Rscript")}) does the same with the first node of that
#'   cluster; \code{"stop"} stops with an error naming the worker. See
#'   \code{\link{vm_cluster}}.
#' @param verbose print the optimiser's progress.
#' @return An object of class \code{"vm_fit"}; see \code{\link{vm_fit-methods}}.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   data(cbpp, package = "lme4")
#'   fit <- vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp, family = "binomial")
#'   summary(fit)
#' }
#' @export
vm_glmm <- function(formula, data = NULL, family = "binomial", link = NULL, weights = NULL,
                    subset = NULL, offset = NULL, rule = c("AGQ", "GH", "QMC"), points = NULL,
                    tol = 1e-4, seed = NULL, start = NULL,
                    optimizer = c("nlminb", "BFGS"), control = list(),
                    na.action = getOption("na.action"), cluster = NULL, threads = NULL,
                    timeout = NULL, on_worker_loss = c("recover", "replace", "stop"),
                    zi = NULL, verbose = FALSE) {
  cl <- match.call()
  liveness <- fit_liveness(cluster, timeout, on_worker_loss)
  fam <- resolve_family(family, link)
  fam <- zero_inflated_form(fam, zi)
  kind <- fam$name
  rule <- check_rule(if (missing(rule)) "AGQ" else rule)
  if (isTRUE(fam$inflated) && rule != "AGQ")
    bad_input("zi: zero-inflated and hurdle fits use rule = \"AGQ\"")
  optimizer <- match.arg(optimizer)
  control <- check_control(control, optimizer)
  if (!is.null(seed) && rule != "QMC")
    bad_input("seed is given but only rule = \"QMC\" draws points; the ", rule,
              " rule has none to draw")
  engine <- random_engine(grouping_structure(formula))
  if (isTRUE(fam$inflated) && engine != "core")
    bad_input("zi: zero-inflated and hurdle fits take the random-effect terms of one grouping ",
              "factor")
  zero_effect <- isTRUE(fam$inflated) && inherits(zi, "formula") && length(zi) == 2L &&
    length(find_bars(zi[[2L]])) > 0L
  if (zero_effect && inherits(data, "vm_shards"))
    bad_input("zi: a random intercept in the zero part is fitted from data in memory; give ",
              "the data as a data frame (cluster = spreads its groups over workers)")
  if (inherits(data, "vm_shards")) {
    ns <- if (engine != "core") nested_claim(formula, NULL, rule, points)
    if (engine != "core" && is.null(ns))
      bad_input("data: random-effect terms of several grouping factors are fitted in one ",
                "process, not over shards, unless they nest (a/b, or a + a:b) and points > 1")
    # Each shard is read by the worker that holds it; these arguments would
    # have to be shipped and split row by row, so they are refused rather
    # than dropped.
    for (arg in c("weights", "subset", "offset"))
      if (!is.null(cl[[arg]]))
        bad_input(arg, " is given but a fit over vm_shards reads each shard's rows as stored; ",
                  "put ", arg, " into the shards' data and formula instead")
    if (!is.null(points) && !missing(tol))
      bad_input("tol and points are both given; give one: tol sets the ",
                "accuracy, points fixes the number of nodes")
    if (!is.null(ns)) {
      return(fit_nested_sharded(cl, formula, data, cluster, threads, fam, ns, points, start,
                                control, verbose, liveness, tol = check_tol(tol)))
    }
    return(fit_sharded(call = cl, formula = formula, shards = data, cluster = cluster,
                       threads = threads, fam = fam, rule = rule, points = points,
                       tol = check_tol(tol),
                       start = start, optimizer = optimizer, control = control,
                       verbose = verbose, liveness = liveness, zi = zi))
  }
  w <- if (missing(weights)) NULL else eval_weights(substitute(weights), data, formula)
  off <- if (missing(offset)) NULL else eval_weights(substitute(offset), data, formula, "offset")
  sub <- if (missing(subset)) NULL
         else eval_subset(substitute(subset), data, formula, data_rows(formula, data))
  if (!is.null(w) && is.numeric(w) && any(w == 0, na.rm = TRUE)) {
    # As in glm, a row of weight 0 (a proportion with 0 trials) says
    # nothing: it is not used and not counted in nobs().
    zero <- !is.na(w) & w == 0
    if (is.null(sub)) sub <- rep(TRUE, length(w))
    n0 <- sum(zero & sub)
    if (n0 > 0L)
      message("velmoran: ", n0, " row", if (n0 > 1L) "s", " with weights of 0",
              if (fam$trials) " (no trials)", " ", if (n0 > 1L) "are" else "is", " dropped")
    sub <- sub & !zero
  }
  if (isTRUE(fam$ordinal)) {
    if (engine != "core")
      bad_input("formula: ordinal fits take the random-effect terms of one grouping factor")
    return(fit_ordinal(cl, formula, data, fam, w, off, sub, na.action, rule, points, tol,
                       !missing(tol), start, optimizer, control, verbose, liveness,
                       cluster, threads))
  }
  ns <- nested_claim(formula, data, rule, points)
  if (!is.null(w) && !fam$trials) {
    if (!is.null(ns) || engine == "joint_laplace")
      bad_input("weights: prior weights of the ", fam$family, " family are available with the ",
                "random-effect terms of one grouping factor")
    if (rule != "AGQ")
      bad_input("weights: prior weights of the ", fam$family, " family are available only ",
                "with rule = \"AGQ\"")
  }
  if (!is.null(ns)) {
    nested_refuses(threads = if (is.null(cluster)) threads)
    return(fit_nested(cl, formula, data, fam, ns, points, na.action, w, off, sub, start,
                      control, verbose, cluster, threads, liveness, tol = tol,
                      tol_given = !missing(tol)))
  }
  if (engine == "joint_laplace")
    return(fit_joint(cl, formula, data, fam, weights = w, offset = off, subset = sub,
                     na.action = na.action, points = points, tol_given = !missing(tol),
                     rule_given = if (!missing(rule)) rule, cluster = cluster, start = start,
                     control = control, verbose = verbose))
  a <- model_arrays(formula, data, na.action, weights = w, offset = off, subset = sub,
                    lean = TRUE)
  zp <- if (isTRUE(fam$inflated)) zero_part_design(zi, a, data)
  if (isTRUE(zp$effect)) {
    a <- with_zero_effect(a)
    fam <- family_object(paste0(fam$name, "_re"))
    kind <- fam$name
  }
  re <- re_structure(a)
  dims <- re$dims
  if (rule != "AGQ" && re$form == "blocks")
    bad_input("rule: several terms of one grouping factor, ", re$term,
              ", are available only with rule = \"AGQ\"")
  if (rule != "AGQ") {
    why <- fixed_rule_refusal(fam, rule, dims, re$form, re$term)
    if (!is.null(why)) bad_input("rule: ", why)
  }
  if (!fam$offset && any(a$offset != 0))
    bad_input("formula: offsets are not available for the ", fam$family, " family")
  r <- fam$response(a$y, a$keep, a$weights, response_name(a))
  # A family's response check takes the weights as trials or returns them as
  # prior weights; one that does neither has none.
  if (!is.null(a$weights) && !fam$trials && is.null(r$weights))
    bad_input("weights: prior weights are not available for the ", fam$family, " family")
  offset <- if (fam$offset) a$offset
  # Row names on a million rows cost a copy of a million strings wherever a
  # per-row vector derives from X (fitted values, X[o, ]); nothing reads them.
  Xc <- strip_rownames(drop_aliased(a$X))
  co <- cluster_order(a$group)
  K <- length(co$csize)
  M <- choose_rule_points(points, tol, !missing(tol), rule, dims, K)
  g0 <- fixed_glm(fam, Xc, r$y, r$trials, offset, full = FALSE, prior = r$weights)
  inf_reason <- check_response(fam, Xc, r$y, r$trials, offset, g0 = g0)
  if (is.null(inf_reason)) {
    inf_reason <- unbounded_sd(fam, r$y, r$trials, a$group)
    if (!is.null(inf_reason)) warning("velmoran: ", inf_reason, call. = FALSE)
  }

  # Rows already grouped by cluster are handed to the library as they are:
  # the problem and the fit object then share one copy of each array.
  # (storage.mode<- copies even a double matrix when it is shared, as X
  # is with Xc: a second copy of the design for the whole fit.)
  X <- cluster_rows(Xc, co)
  if (!is.double(X)) storage.mode(X) <- "double"
  Zc <- strip_rownames(a$Z)
  if (!is.null(Zc) && !is.double(Zc)) storage.mode(Zc) <- "double"
  a$X <- a$Z <- NULL
  arrays <- list(csize = co$csize, X = X, y = cluster_rows(r$y, co),
                 trials = if (fam$trials) cluster_rows(r$trials, co),
                 offset = if (fam$offset) cluster_rows(offset, co),
                 prior_weights = if (!is.null(r$weights)) cluster_rows(r$weights, co),
                 Z = if (re$form == "intercept") NULL
                     else if (dims == 1L) cluster_rows(unname(Zc[, 1L]), co)
                     else cluster_rows(unname(Zc), co))
  if (!is.null(zp)) {
    arrays$X2 <- cluster_rows(zp$X, co)
    storage.mode(arrays$X2) <- "double"
    if (!is.null(zp$offset)) arrays$offset2 <- cluster_rows(zp$offset, co)
  }
  if (rule != "AGQ") {
    # The fixed-rule routines take the offset only for counts, every array
    # in full.
    if (is.null(arrays$Z))
      arrays$Z <- if (is.null(Zc)) matrix(1, nrow(X), 1L) else cluster_rows(Zc, co)
    if (fam$offset && is.null(arrays$offset)) arrays$offset <- numeric(nrow(X))
  }
  # Each column's root mean square, from the cross-product (Zc^2 would be a
  # copy of Z); a random intercept's column of ones has 1 and is not made.
  zscale <- if (is.null(Zc)) c("(Intercept)" = 1)
            else stats::setNames(sqrt(diag(crossprod(Zc)) / nrow(Zc)), colnames(Zc))
  # The zero part's intercept moves its logit by the effect itself.
  if (isTRUE(zp$effect)) zscale[[zero_effect_name]] <- 1
  if (re$form == "intercept") Zc <- NULL
  setup <- list(model = kind, dims = dims, seed = seed, liveness = liveness)
  mu <- g0$fitted.values
  beta0 <- stats::coef(g0)
  if (!is.null(zp)) beta0 <- c(beta0, zero_part_start(zp$X, r$y, mu, zp$offset))
  layout <- param_layout(fam, dims, re$form, names(beta0), re$blocks)
  theta0 <- start_values(fam, dims, re$form, beta0, zscale,
                         list(mu2 = sum(mu^2), excess = sum((r$y - mu)^2 - mu), y = r$y, mu = mu),
                         layout$names)
  theta0 <- count_start(fam, re$form, theta0, r$y, mu, a$group)
  theta0 <- use_start(start, theta0)
  rm(g0, mu)
  upper <- data_upper(fam, layout, theta_upper(fam, layout), r$y)
  const <- fam$constant(r$y, r$trials, r$weights)
  es <- list(setup = setup, arrays = arrays, rule = rule, points = M, cluster = cluster,
             threads = threads, layout = layout, upper = upper, control = control,
             re_form = re$form)
  engine_args <- list(optimizer = optimizer, control = control, verbose = verbose,
                      start_given = !is.null(start), zscale = zscale, re_terms = re$terms,
                      levels = levels(a$group), inf_reason = inf_reason)
  core <- fit_to_poisson_end(fam, es, theta0, engine_args)
  # A design of numeric columns is the frame's columns again: the fit keeps
  # the frame alone and binds the design when a method asks for it.
  x_in_frame <- isTRUE(a$x_numeric) && is.null(attr(Xc, "col.dropped"))
  # A fit to a tolerance chose each cluster's rung; later evaluations take those.
  if (!is.null(core$integration)) es$points$levels <- core$integration$levels
  core$loglik_total <- total_loglik(core, es, const, r$y, r$trials, a$group, r$weights)
  new_vm_fit(core, fam, cl, es, re, group_name = a$group_name, ngroups = K,
             nobs = nrow(X), p = length(beta0), const = const, terms = a$terms, terms_full = a$terms_full, formula = a$formula,
             re_formula = a$re_formula, re_xlevels = a$re_xlevels,
             re_contrasts = a$re_contrasts, group_expr = a$group_expr,
             re_blocks = a$re_blocks, re_parts = a$re_parts,
             xlevels = a$xlevels, contrasts = a$contrasts,
             na_action = a$na_action, keep = if (length(a$keep) < a$n_orig) a$keep,
             n_orig = a$n_orig,
             frame = a$frame, X = if (!x_in_frame) Xc, x_names = colnames(Xc),
             Z = if (re$form != "intercept") Zc, y = r$y,
             trials = r$trials, offset = if (fam$offset && any(offset != 0)) offset,
             group = a$group, weights = a$weights, prior_weights = r$weights,
             p1 = if (!is.null(zp)) ncol(X), X_zi = zp$X, p_zi = if (!is.null(zp)) ncol(zp$X),
             zi_terms = zp$terms, zi_offset = zp$offset,
             zi_xlevels = zp$xlevels, zi_contrasts = zp$contrasts)
}

#' Fit a two-part model for semicontinuous clustered responses
#'
#' A response that is either absent or an amount is split into an
#' occurrence indicator with a logistic link and, where it occurs, an
#' amount that is normal on the chosen scale (by default the log scale).
#' Both parts have their own fixed effects and one random intercept each,
#' shared by the rows of a cluster; the two intercepts are correlated. The
#' library integrates the amount intercept in closed form and the
#' occurrence intercept by the adaptive Gauss-Hermite rule (10 nodes by
#' default; \code{points = 1} is the Laplace approximation), or by the
#' fixed Gauss-Legendre rule with \code{rule = "GH"}.
#'
#' Occurrence: by default a response above 0 occurs and a response of 0
#' does not (the response must then not be below 0). With
#' \code{occurrence}, the indicator is given separately, as a one-sided
#' formula evaluated in \code{data} such as \code{occurrence = ~ spent > 0}
#' or \code{occurrence = ~ bought}, or as the name of a logical or 0/1
#' column; the amounts are then read only where the indicator is 1, and on
#' the identity scale they may be 0 or negative. Rows without occurrence
#' still need a response value that is not missing (it is not used).
#'
#' The unconstrained parameters are the fixed effects of both parts, the
#' factor entries (log R11, R21, log R22) of the covariance R R^T of the
#' (occurrence, amount) intercepts and the log of the residual standard
#' deviation of the amounts. The adaptive rule gives every derivative
#' analytically; the GH rule those of the fixed effects, and central
#' differences the others.
#'
#' The log-likelihood is that of the response on its original scale: to the
#' library's value the normal constants \eqn{-\frac12\log 2\pi} per amount
#' and the log-Jacobian of the scale are added (\eqn{-\log y} per amount
#' for the log scale, \eqn{-\log(2\sqrt y)} for the square-root scale,
#' nothing for the identity), so that fits on different scales can be
#' compared by their likelihood. The checks after the fit are those of
#' \code{\link{vm_glmm}}.
#'
#' @param formula two-sided formula for the occurrence part with one grouping
#'   term \code{(1 | g)}; its left-hand side is the response.
#' @param amount one-sided formula for the fixed effects of the amount part;
#'   by default those of the occurrence part.
#' @param occurrence the occurrence indicator, when it is not "response
#'   above 0": a one-sided formula or a column name; see Details.
#' @param data a data frame.
#' @param scale scale on which the amounts are normal: \code{"log"},
#'   \code{"sqrt"} or \code{"identity"}.
#' @param rule \code{"AGQ"} (default) or \code{"GH"}.
#' @param points number of nodes for every cluster (by default AGQ
#'   integrates to \code{tol}, GH takes 50).
#' @inheritParams vm_glmm
#' @return An object of class \code{"vm_fit"}.
#' @examples
#' set.seed(1)
#' g <- rep(1:40, each = 8)
#' x <- rnorm(320)
#' b <- rnorm(40, sd = 0.8)[g]
#' pos <- rbinom(320, 1, plogis(0.3 + 0.8 * x + b))
#' y <- ifelse(pos == 1, exp(1 + 0.5 * x + 0.5 * b + rnorm(320, sd = 0.6)), 0)
#' fit <- vm_twopart(y ~ x + (1 | g), data = data.frame(y, x, g))
#' fit$varcorr
#' @export
vm_twopart <- function(formula, amount = NULL, occurrence = NULL, data = NULL,
                       scale = c("log", "sqrt", "identity"), rule = c("AGQ", "GH"),
                       points = NULL, tol = 1e-4, start = NULL, optimizer = c("nlminb", "BFGS"),
                       control = list(), na.action = getOption("na.action"),
                       cluster = NULL, threads = NULL, timeout = NULL,
                       on_worker_loss = c("recover", "replace", "stop"), verbose = FALSE) {
  cl <- match.call()
  liveness <- fit_liveness(cluster, timeout, on_worker_loss)
  scale <- match.arg(scale)
  rule <- check_rule(if (missing(rule)) "AGQ" else rule)
  if (rule == "QMC") bad_input("rule: the two-part model takes rule = \"AGQ\" or \"GH\"")
  optimizer <- match.arg(optimizer)
  control <- check_control(control, optimizer)
  if (!is.null(amount) && (!inherits(amount, "formula") || length(amount) != 2L))
    bad_input("amount must be a one-sided formula such as ~ x")
  if (inherits(data, "vm_shards"))
    return(fit_sharded(call = cl, formula = formula, shards = data, cluster = cluster,
                       threads = threads, fam = family_twopart(), rule = rule, points = points,
                       start = start, optimizer = optimizer, control = control,
                       verbose = verbose, amount = amount, occurrence = occurrence,
                       scale = scale, liveness = liveness))
  occ_expr <- occurrence_expr(occurrence)
  extra <- if (!is.null(amount)) amount[[2L]]
  if (!is.null(occ_expr)) extra <- if (is.null(extra)) occ_expr else call("+", extra, occ_expr)
  a <- model_arrays(formula, data, na.action, extra_rhs = extra)
  re <- re_structure(a)
  if (re$form != "intercept")
    bad_input("formula: the two-part model takes one random intercept per part, (1 | ",
              a$group_name, "), not ", re$term)
  if (any(a$offset != 0))
    bad_input("formula: the two-part model takes no offset")
  yv <- a$y
  if (is.matrix(yv) || !is.numeric(yv))
    bad_input("formula: the two-part response must be a numeric vector")
  if (is.null(occ_expr)) {
    bad <- which(!is.finite(yv) | yv < 0)
    if (length(bad))
      bad_input("formula: the two-part response must be finite and not below 0 (or give ",
                "occurrence); ", first_row_text(bad[1L], a$keep), " has ", format(yv[bad[1L]]))
    pos <- yv > 0
  } else {
    ov <- eval(occ_expr, a$data, a$env)
    pos <- occurrence_values(ov, nrow(a$data), a$keep, occurrence)
  }
  if (sum(pos) < 2L || all(pos))
    bad_input(if (is.null(occ_expr))
                "formula: the two-part response needs zeros and at least two positive values"
              else "occurrence: the indicator needs rows without occurrence and at least two with")
  fam <- family_twopart()
  amt <- fam$amounts(yv, pos, scale, a$keep)

  X1 <- drop_aliased(a$X)
  if (is.null(amount)) {
    X2 <- X1
    terms2 <- a$terms
    xlev2 <- a$xlevels
    contr2 <- a$contrasts
  } else {
    f2 <- stats::as.formula(amount, env = a$env)
    f2 <- expand_dot(f2, data)
    mf2 <- stats::model.frame(f2, a$data, na.action = stats::na.pass,
                              drop.unused.levels = TRUE)
    terms2 <- stats::terms(mf2)
    X2 <- stats::model.matrix(terms2, mf2)
    xlev2 <- stats::.getXlevels(terms2, mf2)
    contr2 <- attr(X2, "contrasts")
    X2 <- drop_aliased(X2)
  }
  g1 <- fixed_glm(family_logit(), X1, as.integer(pos), rep(1L, length(pos)), full = FALSE)
  inf_reason <- check_response(family_logit(), X1, as.integer(pos), rep(1L, length(pos)),
                               part = "occurrence", g0 = g1)
  co <- cluster_order(a$group)
  K <- length(co$csize)
  M <- choose_rule_points(points, tol, !missing(tol), rule, 1L, K)
  X1o <- cluster_rows(X1, co)
  X2o <- cluster_rows(X2, co)
  storage.mode(X1o) <- "double"
  storage.mode(X2o) <- "double"
  ybin <- cluster_rows(as.integer(pos), co)
  ycont <- cluster_rows(amt, co)
  arrays <- list(csize = co$csize, X1 = X1o, X2 = X2o, ybin = ybin, ycont = ycont)
  p1 <- ncol(X1)
  p2 <- ncol(X2)
  fixed_names <- c(paste0("occurrence:", colnames(X1)), paste0("amount:", colnames(X2)))
  layout <- param_layout(family_twopart(), 2L, "correlated", fixed_names)

  b1 <- stats::coef(g1)
  b1[!is.finite(b1)] <- 0
  l2 <- stats::lm.fit(X2o[ybin == 1L, , drop = FALSE], ycont[ybin == 1L])
  b2 <- l2$coefficients
  b2[!is.finite(b2)] <- 0
  s2 <- sqrt(sum(l2$residuals^2) / max(1, length(l2$residuals)))
  if (!is.finite(s2) || s2 <= 0) s2 <- 1
  theta0 <- stats::setNames(c(b1, b2, log(0.5), 0, log(0.5 * s2), log(s2)), layout$names)
  theta0 <- use_start(start, theta0)
  const <- fam$constant(yv, pos, scale)
  es <- list(setup = list(model = "twopart", dims = 1L, seed = NULL, liveness = liveness),
             arrays = arrays,
             rule = rule, points = M, cluster = cluster, threads = threads, layout = layout,
             upper = rep(Inf, length(theta0)), control = control, re_form = "correlated")
  re_terms <- c("occurrence", "amount")
  core <- fit_engine(es, theta0, optimizer, control, verbose, start_given = !is.null(start),
                     zscale = c(1, 1), re_terms = re_terms, levels = levels(a$group),
                     inf_reason = inf_reason)
  new_vm_fit(core, fam, cl, es,
             list(terms = re_terms, dims = 2L, form = "correlated"),
             group_name = a$group_name, ngroups = K, nobs = nrow(X1), p = p1 + p2,
             const = const, scale = scale, p1 = p1, p2 = p2,
             terms = a$terms, terms_full = a$terms_full, formula = a$formula,
             re_formula = a$re_formula, re_xlevels = a$re_xlevels,
             re_contrasts = a$re_contrasts, group_expr = a$group_expr,
             xlevels = a$xlevels, contrasts = a$contrasts,
             terms2 = terms2, xlevels2 = xlev2, contrasts2 = contr2,
             amount = amount, occurrence = occurrence,
             na_action = a$na_action, keep = if (length(a$keep) < a$n_orig) a$keep,
             n_orig = a$n_orig,
             frame = a$frame, X = strip_rownames(X1), X2 = strip_rownames(X2),
             y = yv, ybin = as.integer(pos), ycont = amt, group = a$group)
}

# The occurrence argument as an expression to evaluate in the data: a
# one-sided formula's right-hand side, or a column name.
occurrence_expr <- function(occurrence) {
  if (is.null(occurrence)) return(NULL)
  if (inherits(occurrence, "formula")) {
    if (length(occurrence) != 2L)
      bad_input("occurrence must be a one-sided formula such as ~ y > 0, or a column name")
    return(occurrence[[2L]])
  }
  if (is.character(occurrence) && length(occurrence) == 1L && !is.na(occurrence))
    return(as.name(occurrence))
  bad_input("occurrence must be a one-sided formula such as ~ y > 0, or a column name; ",
            "it is ", format_value(occurrence))
}

occurrence_values <- function(ov, n, keep, occurrence) {
  what <- if (inherits(occurrence, "formula")) deparse1l(occurrence) else occurrence
  if (length(ov) != n)
    bad_input("occurrence: ", what, " gives ", length(ov), " values for ", n, " rows")
  if (is.factor(ov)) ov <- ov != levels(ov)[1L]
  if (is.numeric(ov)) {
    bad <- which(!(ov %in% c(0, 1)))
    if (length(bad))
      bad_input("occurrence: ", what, " must be logical or 0/1; ", first_row_text(bad[1L], keep),
                " has ", format(ov[bad[1L]]))
    ov <- ov == 1
  }
  if (!is.logical(ov)) bad_input("occurrence: ", what, " must be logical or 0/1")
  ov
}
