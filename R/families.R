# Family objects: everything the front end knows about one family of the
# library, in one place. The fitters, methods and checks ask the family
# object; none of them tests a family by its name.
#
# A family object (class "vm_family") holds
#   name        the library's model name (the native registry's entry)
#   family, link, aliases
#               the glm-style family name, the link, and the names
#               resolve_family() accepts for the family
#   linkinv, mu_eta
#               the inverse link and its derivative
#   trials, offset, bounded
#               whether the response comes with numbers of trials, takes an
#               offset, and has a mean bounded on both sides (0 < mu < 1)
#   response(y, keep, weights, what)
#               the response check: list(y, trials, weights) in the
#               library's form (weights: the prior weights each row's term
#               is multiplied by, or NULL; the binomial families read
#               weights as numbers of trials instead), or an error naming
#               the response column `what`, the rule and the first
#               offending row of the caller's data
#   constant(y, trials, wt)
#               the log-likelihood's constant the library leaves out (wt:
#               the prior weights, or NULL)
#   constant_response(y, trials)
#               NULL, or list(text, infinite) for a constant response
#   start_glm   the stats family of the fixed-effects glm giving the start
#   start_mean(y)
#               optional: the means the start glm's iterations begin from
#               (y + 0.1 where absent)
#   extras      the family's extra parameters: list of list(theta (name on
#               the optimiser's scale), natural (printed name), par_log
#               (the library's par holds the log of the natural value),
#               upper (bound on the optimiser's scale), limits (interval
#               ends at the edges of its range), start(m) (start on the
#               optimiser's scale from the moments m of the glm's means,
#               see start_values()))
#   variance(mu, extra), dev_resids(y, mu, wt, extra), draw(n, mu, trials, extra)
#               the conditional variance, deviance residuals and a draw at
#               the natural values `extra` of the extra parameters
#   glm_family(extra)
#               the "family" object family(fit) returns
#   describe    the printed model line
#   fixed_rules the fixed-rule routines available (rule -> most effects)
#   nested_in   the families whose models contain this one
#   parts       NULL, or the parts of a two-part model
#   effect_scale(vc, zscale)
#               the scale on which an effect's sd is judged to vanish
#   notes(vc, digits)
#               lines that print() and summary() add about the family
#   fixed_suffix(rule), fixed_rule_model(arrays, pts)
#               the fixed-rule routines' names, or the family's own objective
#
# A new family is one constructor family_<name>() here (found by its
# registry name, so no list needs an entry) and its native registry line.

# The native registry of families, as the library reports it (one entry per
# family: name, response type, trials, offset, extras, max_dims), read once
# per session.
native_families <- function() {
  if (is.null(registry_cache$families))
    registry_cache$families <- .Call("velmoran_families", PACKAGE = "velmoran")
  registry_cache$families
}

registry_cache <- new.env(parent = emptyenv())

family_names <- function() vapply(native_families(), `[[`, "", "name")

# The side values per observation the registry gives a family (0 for most;
# the zero-inflated counts have one, their zero part's predictor).
family_sides <- function(name) {
  reg <- native_families()
  reg[[match(name, family_names())]]$sides
}

# Whether a family's side values read a design X2 (the ordinal thresholds
# take their number alone).
family_side_design <- function(name) {
  reg <- native_families()
  reg[[match(name, family_names())]]$side_design
}

# The response type ("integer" or "double") the registry gives a family.
family_response <- function(name) {
  reg <- native_families()
  reg[[match(name, family_names())]]$response
}

# The family object of a registry name.
family_object <- function(name) {
  make <- get0(paste0("family_", name), envir = asNamespace("velmoran"), mode = "function",
               inherits = FALSE)
  if (is.null(make) || !(name %in% family_names()))
    stop("velmoran: model is ", value_text(name), " but must be one of ",
         paste0("\"", family_names(), "\"", collapse = ", "), call. = FALSE)
  make()
}

# A family object, or the one a registry name names.
as_family <- function(fam) if (is.character(fam)) family_object(fam) else fam

# The family object of a fit.
fit_fam <- function(fit) family_object(fit$kind)

# family = and link = of the fitters (a name, a family object or its
# constructor) as a family object.
resolve_family <- function(family, link) {
  if (is.function(family)) family <- family()
  if (inherits(family, "family")) {
    if (is.null(link)) link <- family$link
    family <- family$family
  }
  fams <- lapply(setdiff(family_names(), "twopart"), family_object)
  known <- unique(vapply(fams, `[[`, "", "family"))
  listed <- paste0("\"", known, "\"", collapse = ", ")
  if (!is.character(family) || length(family) != 1L || is.na(family))
    bad_input("family must be one of ", listed, ", or a family object")
  of <- Filter(function(f) tolower(family) %in% f$aliases, fams)
  if (!length(of)) bad_input("family is \"", family, "\" but must be one of ", listed)
  if (is.null(link)) link <- of[[1L]]$link
  hit <- Filter(function(f) identical(f$link, link), of)
  if (!length(hit))
    bad_input("link is \"", link, "\" but the ", of[[1L]]$family, " family takes ",
              paste0("\"", vapply(of, `[[`, "", "link"), "\"", collapse = " or "))
  hit[[1L]]
}

# Defaults shared by the families; a constructor's own fields override them.
new_family <- function(...) {
  f <- list(...)
  if (is.null(f$effect_scale)) f$effect_scale <- function(vc, zscale) zscale
  if (is.null(f$notes)) f$notes <- function(vc, digits) NULL
  structure(f, class = "vm_family")
}

#' @export
print.vm_family <- function(x, ...) {
  cat("velmoran family \"", x$name, "\": ", x$describe, "\n", sep = "")
  invisible(x)
}

# ---- Binomial families ------------------------------------------------------

binomial_family <- function(link) {
  glm_fam <- stats::binomial(link)
  new_family(
    name = link, family = "binomial", link = link, aliases = "binomial",
    linkinv = glm_fam$linkinv, mu_eta = glm_fam$mu.eta,
    trials = TRUE, offset = FALSE, bounded = TRUE,
    response = binomial_response,
    # Binomial weights are the trials: the response carries them. Single
    # trials, the usual case, have lchoose() of 0 and need no per-row vectors.
    constant = function(y, trials, wt = NULL)
      if (max(trials) <= 1L) 0 else sum(lchoose(trials, y)),
    constant_response = function(y, trials) {
      if (min(trials) == 1L && max(trials) == 1L) {
        if (max(y) == 0L) return(list(text = "every trial is a failure", infinite = TRUE))
        if (min(y) == 1L) return(list(text = "every trial is a success", infinite = TRUE))
        return(NULL)
      }
      use <- trials > 0L
      if (!any(use)) return(list(text = "every row has 0 trials", infinite = TRUE))
      if (all(y[use] == 0L)) return(list(text = "every trial is a failure", infinite = TRUE))
      if (all(y[use] == trials[use]))
        return(list(text = "every trial is a success", infinite = TRUE))
      NULL
    },
    start_glm = glm_fam, extras = list(),
    variance = function(mu, extra) glm_fam$variance(mu),
    dev_resids = function(y, mu, wt, extra) glm_fam$dev.resids(y, mu, wt),
    draw = function(n, mu, trials, extra) stats::rbinom(n, trials, mu),
    glm_family = function(extra) glm_fam,
    describe = paste0("binomial, ", link, " link"),
    nested_in = character(0), parts = NULL)
}

family_logit <- function() {
  f <- binomial_family("logit")
  f$fixed_rules <- c(GH = 2L, QMC = 2L)
  f$fixed_suffix <- function(rule) if (rule == "GH") "GH1" else "QMC1"
  f
}

family_probit <- function() {
  f <- binomial_family("probit")
  f$fixed_rules <- c(GH = 1L)
  f$fixed_suffix <- function(rule) "GH1_probit"
  f
}

# ---- Count families ---------------------------------------------------------

count_family <- function(name, aliases, describe) {
  glm_fam <- stats::poisson()
  new_family(
    name = name, family = name, link = "log", aliases = aliases,
    linkinv = glm_fam$linkinv, mu_eta = glm_fam$mu.eta,
    trials = FALSE, offset = TRUE, bounded = FALSE,
    response = function(y, keep = NULL, weights = NULL, what = "the response")
      list(y = count_response(y, keep, what), trials = NULL,
           weights = prior_weights_response(weights, keep)),
    constant = function(y, trials, wt = NULL)
      if (is.null(wt)) count_constant(y) else -weighted_sum(lgamma(y + 1), wt),
    constant_response = function(y, trials) {
      if (all(y == y[1L]))
        return(list(text = paste0("every count is ", y[1L]), infinite = y[1L] == 0L))
      NULL
    },
    start_glm = glm_fam, extras = list(),
    fixed_rules = c(GH = 1L, QMC = 1L),
    describe = describe, nested_in = character(0), parts = NULL)
}

# -sum(log(y!)) of counts. Counts below the number of rows repeat: their
# log factorials are summed once per value, weighted by its frequency,
# instead of calling lgamma() per row.
count_constant <- function(y) {
  top <- if (is.integer(y) && length(y) && !anyNA(y)) max(y) else NA
  if (is.na(top) || top < 0L || top >= length(y)) return(-sum(lgamma(y + 1)))
  freq <- tabulate(y + 1L, top + 1L)
  -sum(freq * lgamma(seq_len(top + 1L)))
}

family_poisson <- function() {
  f <- count_family("poisson", "poisson", "Poisson, log link")
  f$variance <- function(mu, extra) mu
  f$dev_resids <- function(y, mu, wt, extra) stats::poisson()$dev.resids(y, mu, wt)
  f$draw <- function(n, mu, trials, extra) stats::rpois(n, mu)
  f$glm_family <- function(extra) stats::poisson("log")
  f$fixed_suffix <- function(rule) paste0("pois_", rule, "1")
  f$nested_in <- "negbin"
  f$group_start <- function(theta0, y, mu, group) {
    theta0[["log_sd"]] <- log(count_sd_start(y, mu, group))
    theta0
  }
  f
}

# Variance mu + mu^2 / size. The size is estimated on the log scale up to
# 1e5: beyond it the model is the Poisson one for any count a fit meets,
# and differences in log size become rounding noise. Its start is the
# moment estimate from the glm's means.
family_negbin <- function() {
  f <- count_family("negbin", c("negbin", "nbinom2", "negative.binomial", "negative binomial"),
                    "negative binomial, log link")
  f$extras <- list(list(
    theta = "log_size", natural = "size", par_log = TRUE, upper = log(1e5),
    upper_of_data = function(y) nb_log_size_limit(y),
    limits = c(NA_real_, Inf),
    start = function(m) {
      size0 <- if (m$excess > 0) m$mu2 / m$excess else 10
      log(min(max(size0, 0.01), 1e4))
    }))
  # The intercept, sd and size are strongly coupled: the quasi-Newton
  # update creeps along their narrow valley (one simulated set took 300
  # iterations), where the Newton steps after it do in one what it does in
  # hundreds.
  f$quasi_newton_iterations <- 35L
  f$group_start <- function(theta0, y, mu, group) {
    theta0[["log_size"]] <- log(nb_size_start(y, mu, group))
    theta0
  }
  f$variance <- function(mu, extra) mu + mu^2 / extra[[1L]]
  f$dev_resids <- function(y, mu, wt, extra) {
    theta <- extra[[1L]]
    # y log(y / mu) is 0 at y = 0, its limit.
    ylog <- ifelse(y > 0, y * log(y / mu), 0)
    2 * wt * (ylog - (y + theta) * log((y + theta) / (mu + theta)))
  }
  f$draw <- function(n, mu, trials, extra) stats::rnbinom(n, size = extra[[1L]], mu = mu)
  # glmmTMB's sigma() of the negative binomial: its size (lme4's glmer.nb
  # reports 1 there and the size apart, as getME(fit, "glmer.nb.theta")).
  f$sigma <- function(extra) extra[[1L]]
  f$glm_family <- function(extra) negbin_family(extra[[1L]])
  f$fixed_suffix <- function(rule) paste0("nb_", rule, "1")
  f$notes <- function(vc, digits)
    paste0("Negative binomial size (theta): ", format(vc$size, digits = digits))
  f
}

# A family object for the negative binomial with size theta (variance
# mu + mu^2 / theta, log link), with the deviance residuals of that size.
negbin_family <- function(theta) {
  fam <- stats::poisson("log")
  fam$family <- paste0("Negative Binomial(", format(signif(theta, 4)), ")")
  fam$variance <- function(mu) mu + mu^2 / theta
  fam$dev.resids <- function(y, mu, wt) family_negbin()$dev_resids(y, mu, wt, theta)
  fam$aic <- function(y, n, mu, wt, dev)
    -2 * sum(stats::dnbinom(y, size = theta, mu = mu, log = TRUE) * wt)
  fam$simulate <- NULL
  fam$theta <- theta
  fam
}

# ---- Two-part model ---------------------------------------------------------

# Logistic occurrence and a normal amount on a chosen scale, each with a
# random intercept; the residual sd of the amounts is its extra parameter
# (the library's par holds it, the optimiser its log).
family_twopart <- function() {
  occ <- stats::binomial("logit")
  new_family(
    name = "twopart", family = "two-part", link = "logit", aliases = character(0),
    linkinv = occ$linkinv, mu_eta = occ$mu.eta,
    trials = FALSE, offset = FALSE, bounded = TRUE,
    constant_response = function(y, trials) NULL,
    amounts = twopart_amounts,
    # The normal constants -log(2 pi) / 2 per amount and the log-Jacobian of
    # the scale, so that fits on different scales compare by likelihood.
    constant = function(y, pos, scale)
      -0.5 * sum(pos) * log(2 * pi) + sum(amount_scales[[scale]]$log_jacobian(y[pos])),
    start_glm = occ,
    extras = list(list(theta = "log_sigma", natural = "sigma", par_log = FALSE,
                       upper = Inf, limits = c(0, NA_real_))),
    variance = function(mu, extra) occ$variance(mu),
    dev_resids = function(y, mu, wt, extra) occ$dev.resids(y, mu, wt),
    glm_family = function(extra, part = "occurrence")
      if (part == "amount") stats::gaussian() else occ,
    describe = "two-part: logistic occurrence, normal amount",
    fixed_rules = c(GH = 1L), nested_in = character(0),
    fixed_rule_model = function(arrays, pts)
      two_part_model(arrays$X1, arrays$X2, arrays$ybin, arrays$ycont, arrays$csize, pts),
    parts = c("occurrence", "amount"),
    # The amount effect acts on the amount's own scale: it vanishes against
    # the residual sd.
    effect_scale = function(vc, zscale) c(zscale[1L], zscale[2L] / vc$sigma))
}

# The scales on which the amounts can be normal: the transform, the log of
# its Jacobian, the amounts it takes and the rule's words.
amount_scales <- list(
  log = list(transform = log, log_jacobian = function(v) -log(v),
             valid = function(v) is.finite(v) & v > 0, rule = "above 0"),
  sqrt = list(transform = sqrt, log_jacobian = function(v) -log(2 * sqrt(v)),
              valid = function(v) is.finite(v) & v > 0, rule = "above 0"),
  identity = list(transform = identity, log_jacobian = function(v) 0 * v,
                  valid = is.finite, rule = "finite"))

# The amounts of a two-part response on the model's scale (0 where there is
# no occurrence), or an error naming the rule and the first bad row.
twopart_amounts <- function(y, pos, scale, keep = NULL) {
  sc <- amount_scales[[scale]]
  ok <- sc$valid(y[pos])
  if (!all(ok)) {
    i <- which(pos)[!ok][1L]
    bad_input("formula: on the ", scale, " scale an amount must be ", sc$rule, "; ",
              first_row_text(i, keep), " has ", format(y[i]))
  }
  amt <- numeric(length(y))
  amt[pos] <- sc$transform(y[pos])
  amt
}

# ---- What the fits read from their family -----------------------------------

# sum(wt * v), or sum(v) without weights.
weighted_sum <- function(v, wt) if (is.null(wt)) sum(v) else sum(wt * v)

# The natural values of a fit's extra parameters from the library's par
# (they follow the random-effect entries, at its end).
extra_values <- function(fam, par) {
  k <- length(fam$extras)
  if (k == 0L) return(list())
  v <- par[length(par) - k + seq_len(k)]
  stats::setNames(lapply(seq_len(k), function(j)
    if (fam$extras[[j]]$par_log) exp(v[j]) else v[j]),
    vapply(fam$extras, `[[`, "", "natural"))
}

# The extra parameters of a fit at its estimate, by natural name.
fit_extra <- function(fit) {
  fam <- fit_fam(fit)
  stats::setNames(lapply(fam$extras, function(e) fit$varcorr[[e$natural]]),
                  vapply(fam$extras, `[[`, "", "natural"))
}

# Why the fixed rule `rule` cannot fit the family with `dims` effects of
# form `form` (NULL when it can).
fixed_rule_refusal <- function(fam, rule, dims, form, term) {
  if (form == "slope")
    return(paste0("a single random slope ", term, " is available only with rule = \"AGQ\""))
  top <- fam$fixed_rules[rule]
  if (is.na(top))
    return(paste0("the ", fam$name, " model is available only with rule = \"AGQ\"",
                  if (length(fam$fixed_rules))
                    paste0(" or ", paste0("\"", names(fam$fixed_rules), "\"",
                                          collapse = " or "))))
  if (dims > top)
    return(paste0(if (dims == 2L) "two" else dims, " random effects with the ", fam$name, " model are available ",
                  "only with rule = \"AGQ\""))
  NULL
}
