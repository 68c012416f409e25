# Integration to a tolerance: an absolute bound on the error of the total
# log-likelihood, spent over the clusters where their errors are.
#
# The rules form a ladder of rising order per number of effects q: the
# Gauss-Hermite rule of n = 2 to 40 nodes for q = 1 (a little wider than
# the curvature's scale, see rule_widening()) and its full n^q product for
# more effects (see rule_ladder() for why no rung is pruned,
# and points.R for why no rung is a sparse grid: those stay 5e-3 and more
# off on skewed clusters whatever their level, so their neighbouring levels
# would agree on a wrong value). The library climbs the
# ladder for each cluster at a given parameter until two neighbouring rungs
# agree within a quarter of the even share tol / K (src/agq/levels.h) and
# keeps the value of every rung on the way. The error of a lower rung is then bounded by its
# distance from the top plus the top's own estimate, and the rungs are
# allocated over all clusters at once (src/agq/allocate.h): the fewest node
# evaluations whose bounds sum to at most 0.8 tol, the rest a margin for
# the parameter's move from where the rungs were chosen to the estimate.
# Nearly Gaussian clusters then keep low rungs and the skewed ones high
# ones. The allocation runs on the table of every cluster in the clusters'
# own order, in one process, so it is the same over any sharding.
#
# The rungs are held fixed while the optimiser runs, so that it sees one
# smooth objective: chosen near the estimate (after a first run at a fixed
# rung, see fit_to_tolerance()), confirmed at the estimate
# (the bounds of the held rungs, re-measured there, sum to at most tol) and,
# where they do not, replaced by the allocation at the estimate and the fit
# run again from there.

# The 1-D node counts (per coordinate for products) of the ladder for q
# effects. A cluster stops at the third rung at the earliest (levels.h), so
# at 4 nodes per coordinate: the rules of 1, 2 and 3 nodes can agree with
# each other to 1e-6 while all three miss by 2e-5 (Poisson clusters with
# large counts, whose error sits in the sixth-degree term).
#
# Three effects need rungs well past 10^3. On 2000 binary clusters of 20
# rows the product rules' errors of the total, against 28^3, are -1.3e-3 at
# 10^3, -7e-5 at 12^3 and 2e-5 at 14^3: every cluster is a little short at
# 10^3 (median 3e-7) and the hundred worst hold half of the error, so
# tol = 1e-4 (an even share of 5e-8) takes 12^3 for the median cluster and
# up to 20^3 for the worst. Every count to 12 lets the allocation stop each
# cluster at the cheapest rule that meets its share; above 12 a step of two
# keeps the climb's neighbouring rungs apart by a factor of about 10 in
# error (rungs one node apart can agree by chance, their errors alternating
# in sign with the count's parity). On that set the allocation averages
# 1710 nodes per cluster, its bound 8.0e-5 against a true error of 6.8e-5.
# One effect takes every count to 20 so that the allocation can stop each
# cluster at the cheapest rule: on 20000 binary clusters of 50 it then
# averages 10.8 nodes where the ladder 8, 10, 12, 15, 20 averaged 11.0
# (9.7 with the widening of rule_widening()).
# Four effects climb on to 14^4 for the same reason: on 300 logistic
# clusters of 15 rows every cluster had stopped at the top, 12^4, with a
# bound of 2.6e-4; with 14^4 the fit is confirmed at 8.0e-5 (true 3.3e-5).
ladder_counts <- function(q) {
  if (q == 1L) c(2:20, 25L, 30L, 40L)
  else if (q == 2L) c(2L, 3L, 4L, 5L, 6L, 7L, 8L, 10L, 12L, 15L, 20L, 25L, 30L)
  else if (q == 3L) c(2:12, 14L, 16L, 18L, 20L)
  else if (q == 4L) c(2L, 3L, 4L, 5L, 6L, 7L, 8L, 10L, 12L, 14L)
  else if (q == 5L) c(2L, 3L, 4L, 5L, 6L, 7L, 9L)
  else c(2L, 3L, 4L, 5L, 6L, 8L)
}

# The ladder's rules, each list(nodes, weights) as vm_evaluate() takes them
# (use ladder_of(), which keeps them): 1-D rules the library multiplies out
# up to three effects, explicit product grids from four on.
# No rung is pruned: pruning weights below 1e-14 drops nodes where a skewed
# cluster's integrand, relative to the Gaussian at its mode, is large, and
# every pruned rung then misses by about the same amount, a bias no
# difference of neighbouring rungs can see: 2e-7 on a two-effect binary
# cluster of 20 at 30^2; with four effects, 300 binary clusters of 15, the
# pruned 10^4, 12^4 and 14^4 miss the full products' limit by -1.0e-5,
# -2.1e-5 and -2.9e-5 in the total (five effects, 8^5 to 10^5: -6e-6 to
# -3e-5), where the full products converge (-2.5e-4, -3.8e-5, -3.2e-6).
rule_ladder <- function(q) {
  lapply(ladder_counts(q), function(n) {
    r <- if (q <= max_product_effects) gauss_hermite(n)[c("nodes", "weights")]
         else .Call("velmoran_grid", as.integer(q), as.integer(n), "product",
                    PACKAGE = "velmoran")[c("nodes", "weights")]
    widened_rule(r$nodes, r$weights, rule_widening(q))
  })
}

# How much wider than the inverse curvature at the mode the ladder's rules
# sit. A posterior of a canonical-link family is log-concave with a
# curvature that falls off away from the mode (the binary sum of
# p (1 - p), the Poisson one on the side of small means), so its tails are
# heavier than the Gaussian's the scaling assumes, and a rule a little
# wider meets them with fewer nodes. For one effect 1.03 was best of 1 to
# 1.08: on 20000 binary clusters of 50 (sd 1) the allocation then averages
# 9.7 nodes per cluster where the plain rules averaged 10.8, and on
# binary sets of 10, 50 (sd 2) and 200 rows and a Poisson set of 10 it took
# 2 to 8 % fewer nodes, each at an error within its bound. For two and three
# effects the same widening left the node counts where they were (168.7
# against 167.7 pairs, 1291 against 1326 triples), so their rules stay plain.
rule_widening <- function(q) if (q == 1L) 1.03 else 1

# A rule for the standard normal widened by s: nodes s x_k with weights
# w_k phi(s x_k) / phi(x_k), so that sum_k w'_k f(x'_k) / phi(x'_k) is the
# rule's estimate of the integral of f. The weights are normalised to sum
# to 1, which keeps the rule exact where the integrand is the Gaussian of
# the mode and curvature (a Gaussian family's posterior, for one): without
# it the widened 4-node rule is 8e-7 off there. Nodes may be a vector (one
# coordinate of a product rule) or a grid of one point per row.
widened_rule <- function(nodes, weights, s) {
  if (s == 1) return(list(nodes = nodes, weights = weights))
  r2 <- if (is.matrix(nodes)) rowSums(nodes * nodes) else nodes * nodes
  w <- weights * exp(-0.5 * (s * s - 1) * r2)
  list(nodes = s * nodes, weights = w / sum(w))
}

# What a fit at a tolerance holds in place of a node count: the tolerance,
# the number of effects the library integrates and each cluster's rung
# (1-based, NULL until chosen).
new_rungs <- function(tol, dims, levels = NULL) {
  structure(list(tol = tol, dims = dims, levels = levels), class = "vm_rungs")
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    bad_input("tol is ", format_value(tol), " but must be a positive number")
  as.double(tol)
}

# The rule a fit uses: points = n fixes a count, otherwise the tolerance
# (for the adaptive rule, in one process, over a cluster or from shards;
# the fixed rules take a count). A tol given together with points, or with a rule
# or a cluster that cannot take it, is refused rather than ignored.
choose_rule_points <- function(points, tol, tol_given, rule, dims, K) {
  if (!is.null(points)) {
    if (tol_given) bad_input("tol and points are both given; give one: tol sets the ",
                             "accuracy, points fixes the number of nodes")
    return(check_points(points, rule, dims, K))
  }
  tol <- check_tol(tol)
  where <- if (rule != "AGQ") paste0("rule = \"", rule, "\"")
  if (is.null(where)) return(new_rungs(tol, dims))
  if (tol_given) bad_input("tol is given but ", where, " takes a fixed number of points; ",
                           "give points instead")
  check_points(NULL, rule, dims, K)
}

# vm_evaluate() with cluster i at rung levels[i] of the ladder for the
# problem's q.
evaluate_rungs <- function(prob, par, levels, cluster = FALSE, re = FALSE, warm = TRUE) {
  .Call("velmoran_evaluate_levels", prob$ptr, as.double(par), ladder_of(prob$dims), levels,
        isTRUE(cluster), isTRUE(re), isTRUE(warm), NULL, PACKAGE = "velmoran")
}

# The climb's tables (level: the top rung of each cluster, error: its
# estimate, values: K x rungs, rows, points); every cluster climbs at least
# to through[i] where through is given.
choose_rungs <- function(prob, par, share, through = NULL) {
  .Call("velmoran_choose_levels", prob$ptr, as.double(par), ladder_of(prob$dims), share,
        if (!is.null(through)) as.integer(through), NULL, PACKAGE = "velmoran")
}

# The lowest rung a cluster keeps: 4 nodes per coordinate, below which the
# climb's estimate is not trusted (see ladder_counts()).
floor_rung <- 3L

# The share of tol the allocation spends; the rest is the margin for the
# parameter's move to the estimate.
allocated_share <- 0.8

# The climb stops where a cluster's top estimate is within a quarter of the
# even share tol / K: the tops' estimates are then a small part of every
# lower rung's bound, which leaves the allocation the room to lower them
# (at the even share itself they take up most of the tolerance).
climb_share <- 0.25

# The bound on each cluster's error at rung levels[i] from the climb's
# tables: the distance from the top's value plus the top's estimate.
rung_bounds <- function(ch, levels) {
  K <- length(levels)
  at <- cbind(seq_len(K), levels)
  top <- cbind(seq_len(K), ch$level)
  ifelse(levels == ch$level, ch$error, abs(ch$values[at] - ch$values[top]) + ch$error)
}

# The rungs for the whole table at one tolerance: list(level, error (each
# cluster's bound), top (the climb's rungs), values, cluster_loglik).
allocate_rungs <- function(ch, tol) {
  # Each cluster's nodes count alike, not weighted by its rows: the rungs
  # are then those of the integrands alone, the same for one row per trial
  # as for the binomial counts of the same clusters.
  a <- .Call("velmoran_allocate_levels", ch$values, ch$level, ch$error, rep(1, length(ch$rows)),
             ch$points, floor_rung, allocated_share * tol, PACKAGE = "velmoran")
  list(level = a$level, error = a$error, top = ch$level, top_error = ch$error,
       values = ch$values, cluster_loglik = ch$cluster_loglik)
}

# The ladders, built once per session and q.
ladders <- new.env(parent = emptyenv())
ladder_of <- function(q) {
  key <- as.character(q)
  if (is.null(ladders[[key]])) ladders[[key]] <- rule_ladder(q)
  ladders[[key]]
}

# The engine of the adaptive rule with per-cluster rungs: eval() as
# agq_engine()'s (explicit nodes evaluate every cluster at those), plus
# climb(par) (the climb's tables at par), choose(par) (the rungs allocated
# from them) and set_levels().
rung_engine <- function(setup, arrays, rungs) {
  prob <- do.call(vm_problem, c(list(setup$model, dims = setup$dims), arrays))
  levels <- rungs$levels
  climb <- function(par, through = NULL, tol = rungs$tol)
    choose_rungs(prob, par, rep(climb_share * tol / max(1L, prob$K), prob$K), through)
  list(
    eval = function(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL,
                    weights = NULL) {
      if (!is.null(nodes))
        return(vm_evaluate(prob, par, nodes, weights, cluster = cluster, re = re, warm = warm))
      if (is.null(levels)) stop("velmoran: the rungs are not chosen yet", call. = FALSE)
      evaluate_rungs(prob, par, levels, cluster = cluster, re = re, warm = warm)
    },
    climb = climb,
    choose = function(par, through = NULL, tol = rungs$tol)
      allocate_rungs(climb(par, through, tol), tol),
    # The kept modes stay: after a climb they are its modes, at the
    # parameter where the rungs were chosen and the next evaluation runs.
    set_levels = function(l) {
      levels <<- as.integer(l)
      invisible(NULL)
    },
    levels = function() levels,
    K = prob$K, npar = prob$npar, dims = setup$dims,
    reset = function() vm_reset(prob),
    close = function() invisible(NULL)
  )
}

# The same over the workers of a cluster engine: each worker chooses and
# keeps the rungs of its own groups (index[[i]], the global positions of
# worker i's groups, or consecutive runs in worker order), so the rungs, and
# with them every value, are those of one process. A climb leaves its modes
# as the shards' kept ones, as in one process, so it enters the history that
# a worker taking over a lost shard replays.
rungs_over_workers <- function(eng, dims, rungs) {
  at <- if (is.null(eng$index)) split(seq_len(eng$K), rep(seq_len(eng$workers), eng$shard_sizes))
        else eng$index
  eng$climb <- function(par, through = NULL, tol = rungs$tol) {
    res <- eng$call_each("worker_choose", lapply(at, function(k)
      list(par = as.double(par), share = rep(climb_share * tol / max(1L, eng$K), length(k)),
           through = if (!is.null(through)) through[k])), recorded = TRUE)
    count <- ncol(res[[1L]]$values)
    ch <- list(level = integer(eng$K), error = numeric(eng$K), cluster_loglik = numeric(eng$K),
               rows = numeric(eng$K), values = matrix(NA_real_, eng$K, count),
               points = res[[1L]]$points)
    for (i in seq_along(at)) {
      for (f in c("level", "error", "cluster_loglik", "rows")) ch[[f]][at[[i]]] <- res[[i]][[f]]
      ch$values[at[[i]], ] <- res[[i]]$values
    }
    ch
  }
  eng$choose <- function(par, through = NULL, tol = rungs$tol)
    allocate_rungs(eng$climb(par, through, tol), tol)
  levels <- rungs$levels
  eng$set_levels <- function(l) {
    levels <<- as.integer(l)
    eng$call_each("worker_set_levels", lapply(at, function(k) levels[k]), recorded = TRUE)
    invisible(NULL)
  }
  if (!is.null(levels)) eng$set_levels(levels)
  eng$levels <- function() levels
  eng$dims <- dims
  eng
}

# by_key: list(par, share, through) of every shard, by the shard's key.
worker_choose <- function(id, by_key) worker_guard({
  a <- by_key[[id]]
  choose_rungs(worker_get(id)$prob, a$par, a$share, a$through)
})

# by_key: the rungs of every shard, by the shard's key. The kept modes stay:
# after a climb they are its modes at the parameter the rungs were chosen at.
worker_set_levels <- function(id, by_key) worker_guard({
  w <- worker_get(id)
  w$levels <- by_key[[id]]
  worker_table[[id]] <- w
  TRUE
})

# run_fit() at fixed rungs. A first optimiser run (no information matrix)
# with every cluster at the rung of rough_nodes per coordinate only brings
# the parameter near the estimate: the start values can be far from it, and
# rungs chosen there tell little about the estimate's (for large rough
# rules it starts from the Laplace fit's estimate). The rungs are then
# allocated where it stopped, and run_fit() starts from there. Its estimate
# confirms them when the held rungs' bounds re-measured there sum to at
# most tol; where they do not, the rungs become the allocation at the
# estimate and the fit runs again from the estimate (at most `rounds`
# optimiser runs in all). Returns run_fit()'s result with `integration`:
# list(tol, error (the sum of the bounds at the final estimate), levels,
# nodes (per cluster), rounds (optimiser runs), confirmed).
fit_to_tolerance <- function(eng, layout, theta0, optimizer, control, verbose, upper, boundary,
                             start_given, tol, iterations = NULL, rounds = 4L,
                             rough_nodes = rough_count(eng$dims)) {
  confirm <- function(par) {
    held <- eng$levels()
    # A held rung's bound needs its value and a top where the climb's
    # neighbours agree, not the rungs below it: climbing through two rungs
    # above it starts the climb at the held rung itself (levels.h), which
    # saves a sixth of the confirmation's node passes where the held rungs
    # sit three or four below the tops.
    ch <- eng$climb(par, through = pmin(held + 2L, length(ladder_counts(eng$dims))))
    error <- rung_bounds(ch, held)
    short <- !(sum(error) <= tol)
    if (short) {
      # The bounds need not fall with the rung (a higher rung can lie
      # farther from the top), so the allocation at par replaces the held
      # rungs rather than raising each by one; `rounds` ends the loop. It
      # chooses among the rungs climbed, the held one and above. Held rungs
      # that pass keep their bounds, and the allocation (a sort over every
      # cluster's hull) is not run.
      a <- allocate_rungs(ch, tol)
      held <- a$level
      eng$set_levels(held)
      error <- a$error
    }
    list(error = error, short = short)
  }
  eng$set_levels(rep(match(rough_nodes, ladder_counts(eng$dims)), eng$K))
  newton_only <- optimizer == "nlminb" && is.null(control$iter.max)
  free <- seq_along(theta0)
  obj <- objective(eng, layout, theta0, free, upper)
  scale <- if (optimizer == "nlminb") opt_scale(obj$scores(theta0), scaled_entries(layout)) else 1
  theta <- theta0
  if (is.finite(obj$fn(theta))) { # else run_fit() reports it
    rough <- NULL
    if (rough_nodes^eng$dims >= laplace_first_nodes) {
      lap <- objective(laplace_view(eng), layout, theta0, free, upper)
      at <- optimise(lap, theta, free, optimizer, control, verbose, upper, scale,
                     iterations)$theta
      if (is.finite(obj$fn(at))) theta <- at
      # From the Laplace estimate Newton steps on the observed information
      # take the first run as well: for three effects they need 30
      # evaluations of the rough rule where nlminb took 56 to rebuild its
      # curvature (the fit 5.7 s against 7.2 s, K = 2000 x 20, load 14).
      # Their warnings are the final run's to give. They stand only where
      # they converged with every parameter's information: from a start
      # where a variance parameter's information vanishes they can stop
      # there and call it converged, so the quasi-Newton run goes on.
      if (newton_only)
        rough <- suppressWarnings(run_fit(eng, layout, theta, optimizer, control, verbose,
                                          upper, boundary, TRUE, 0L))
    }
    if (!is.null(rough) && all(is.finite(rough$theta))) theta <- rough$theta
    if (is.null(rough) || !isTRUE(rough$converged) || !all(is.finite(diag(rough$vcov_theta))))
      theta <- optimise(obj, theta, free, optimizer, control, verbose, upper, scale,
                        iterations)$theta
  }
  eng$set_levels(eng$choose(layout_par(layout, theta))$level)
  # From the first run's estimate the maximum at the held rungs is a small
  # step away, which Newton steps on the observed information (run_fit()'s
  # own, after a quasi-Newton run capped at no iterations) take in one or
  # two evaluations past the Hessian's, where a fresh quasi-Newton run
  # rebuilds its curvature over 10 to 70 evaluations at the costliest
  # rungs. Should the steps fall short, the full run follows from where
  # they stopped. A cap the caller or the family set keeps its run.
  round <- 1L
  repeat {
    round <- round + 1L
    fit <- run_fit(eng, layout, theta, optimizer, control, verbose, upper, boundary,
                   start_given || round > 1L, if (newton_only) 0L else iterations)
    if (newton_only && isTRUE(fit$converged)) {
      fit$message <- "converged (Newton steps on the observed information)"
    } else if (newton_only) {
      fit <- run_fit(eng, layout, if (all(is.finite(fit$theta))) fit$theta else theta,
                     optimizer, control, verbose, upper, boundary, TRUE, iterations)
    }
    r <- confirm(fit$lib_par)
    # A fit that stopped short of its maximum (an iteration cap the caller
    # set) is reported as it stands, not run on past the cap.
    if (!r$short || !isTRUE(fit$converged) || round >= rounds) break
    theta <- fit$theta
  }
  counts <- ladder_counts(eng$dims)[eng$levels()]
  error <- sum(r$error)
  fit$integration <- list(tol = tol, error = error, levels = eng$levels(),
                          nodes = rung_nodes(eng$dims, counts), rounds = round,
                          confirmed = !r$short)
  if (!(error <= tol))
    warning("velmoran: the estimated integration error of the log-likelihood at the ",
            "estimate is ", format(error, digits = 3), ", above tol = ", format(tol),
            ": some clusters need more nodes than the largest rule has", call. = FALSE)
  else if (r$short)
    warning("velmoran: the node counts per cluster were still rising after ", round,
            " optimiser runs; the estimate may be off by more than tol", call. = FALSE)
  fit
}

# Nodes per coordinate of the first run's rule. It only has to bring the
# parameter near the estimate, so one effect takes the floor rung: there an
# evaluation's cost is mostly the mode search and the exact gradient's
# motion (on 20000 binary clusters of 50, one thread, 45 ms at 4 nodes
# against 58 ms at 10), and the 4-node run took as many evaluations as the
# 6-node one, its fit 1.58 s against 1.69 s (medians of 5, load 8).
rough_count <- function(q) if (q == 1L) 4L else 6L

# The rough rule's size (nodes per cluster) from which its run starts at the
# estimate of the Laplace approximation: one node costs about what the
# mode search does, so the first run's 50 to 80 evaluations cost little
# there, and the rough rule's run from that estimate takes a fraction of
# them. For 6^3 = 216 nodes and more that halves the first run's time; for
# one or two effects the extra run would cost about what it saves.
laplace_first_nodes <- 100

# A view of the engine that integrates every cluster at one node, the
# Laplace approximation, whatever rungs it holds.
laplace_view <- function(eng) {
  view <- eng
  view$eval <- function(par, cluster = FALSE, re = FALSE, warm = TRUE, nodes = NULL,
                        weights = NULL)
    eng$eval(par, cluster = cluster, re = re, warm = warm, nodes = 0, weights = 1)
  view
}

# Points per cluster of its rung: n^q, every rung being a full product.
rung_nodes <- function(q, counts) as.integer(counts^q)

# The integration line of a fit at a tolerance.
tolerance_text <- function(x) {
  it <- x$integration
  n <- it$nodes
  paste0("adaptive Gauss-Hermite to tol = ", format(it$tol), " (estimated error ",
         format(it$error, digits = 2), "); nodes per cluster ", min(n),
         if (max(n) > min(n)) paste0(" to ", max(n), " (median ", stats::median(n), ")"))
}
