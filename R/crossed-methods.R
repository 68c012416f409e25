# Methods of fits with terms of several grouping factors (class
# "vm_crossed"), in lme4's shapes: a block of VarCorr per term, a data
# frame of ranef per grouping factor, re.form naming terms.

#' Methods of fits with terms of several grouping factors
#'
#' A formula whose random-effect terms group by more than one factor,
#' crossed \code{(1 | a) + (1 | b)}, partially crossed or nested
#' \code{(1 | a/b)}, is fitted by the Laplace approximation over all the
#' effects jointly (see \code{\link{vm_glmm}}); the fit has class
#' \code{"vm_crossed"}. \code{VarCorr} gives one covariance block per term
#' (a second term of the same factor named \code{g.1}, ...), \code{ranef} one
#' data frame per grouping factor with the conditional variances as
#' \code{"postVar"}, and \code{predict(re.form = ~ (1 | a))} keeps the
#' effects of the terms it names (\code{NA} or \code{~0}: none; \code{NULL}:
#' all).
#'
#' @param object,x a \code{"vm_crossed"} fit.
#' @param formula a \code{"vm_crossed"} fit, for \code{model.frame}.
#' @param newdata data frame to predict for.
#' @param re.form which random effects to include; see Details.
#' @param type \code{"link"} or \code{"response"}.
#' @param allow.new.levels give levels absent from the fit an effect of 0.
#' @param nsim,seed number of simulated responses and the seed.
#' @param parm,level parameters and level of the intervals.
#' @param method \code{"Wald"} or \code{"profile"} (see \code{\link{profile.vm_fit}}):
#'   each maximisation of a profile is a fit of the joint Laplace approximation.
#' @param condVar attach the conditional variances.
#' @param sigma not available.
#' @param digits significant digits.
#' @param correlation print the correlation of the fixed effects.
#' @param model.names names of the models in the anova table.
#' @param ... further fits for \code{anova}; otherwise not used.
#' @name vm_crossed-methods
NULL

joint_fam <- function(fit) fit$fam

# lme4's names of the terms: a factor's first term under its name, the
# next under name.1, ...
joint_term_names <- function(fit) {
  g <- vapply(fit$re, `[[`, "", "group_name")
  out <- g
  for (u in unique(g)) {
    k <- which(g == u)
    if (length(k) > 1L) out[k[-1L]] <- paste0(u, ".", seq_len(length(k) - 1L))
  }
  out
}

#' @rdname vm_crossed-methods
#' @export
fixef.vm_crossed <- function(object, ...) {
  check_dots("fixef", ...)
  object$beta
}

#' @rdname vm_crossed-methods
#' @export
vcov.vm_crossed <- function(object, full = FALSE, type = c("model", "robust"), complete = TRUE,
                            ...) {
  check_dots("vcov", ...)
  if (!is.character(type) || !(type[1L] %in% c("model", "robust")))
    stop("velmoran: type is ", value_text(type), " but must be \"model\" or \"robust\"",
         call. = FALSE)
  if (type[1L] == "robust") no_group_scores(object, "robust covariances")
  if (isTRUE(full)) return(object$vcov_theta)
  i <- seq_len(object$p)
  object$vcov_theta[i, i, drop = FALSE]
}

#' @rdname vm_crossed-methods
#' @export
logLik.vm_crossed <- function(object, ...) {
  check_dots("logLik", ...)
  structure(object$loglik, df = length(object$theta), nobs = object$nobs, class = "logLik")
}

#' @rdname vm_crossed-methods
#' @export
nobs.vm_crossed <- function(object, ...) object$nobs

#' @rdname vm_crossed-methods
#' @export
deviance.vm_crossed <- function(object, ...) -2 * object$loglik

#' @rdname vm_crossed-methods
#' @export
df.residual.vm_crossed <- function(object, ...) object$nobs - length(object$theta)

#' @rdname vm_crossed-methods
#' @export
formula.vm_crossed <- function(x, ...) x$formula

#' @rdname vm_crossed-methods
#' @export
model.matrix.vm_crossed <- function(object, ...) {
  check_dots("model.matrix", ...)
  X <- object$X
  attr(X, "contrasts") <- object$contrasts
  X
}

#' @rdname vm_crossed-methods
#' @export
model.frame.vm_crossed <- function(formula, ...) {
  check_dots("model.frame", ...)
  formula$frame
}

#' @rdname vm_crossed-methods
#' @export
family.vm_crossed <- function(object, ...) {
  joint_fam(object)$glm_family(joint_extra_values(object))
}

#' @rdname vm_crossed-methods
#' @export
sigma.vm_crossed <- function(object, ...) 1

joint_extra_values <- function(fit) {
  fam <- joint_fam(fit)
  stats::setNames(lapply(seq_along(fam$extras), function(j)
    if (fam$extras[[j]]$par_log) exp(fit$extras[[j]]) else fit$extras[[j]]),
    vapply(fam$extras, `[[`, "", "natural"))
}

#' @rdname vm_crossed-methods
#' @export
VarCorr.vm_crossed <- function(x, sigma = 1, ...) {
  check_dots("VarCorr", ...)
  if (!missing(sigma)) stop("velmoran: VarCorr() takes no sigma", call. = FALSE)
  out <- lapply(seq_along(x$re), function(j) {
    S <- x$covariances[[j]]
    nm <- x$re[[j]]$columns
    sd <- sqrt(diag(S))
    C <- S / outer(sd, sd)
    C[!is.finite(C)] <- 0
    diag(C) <- 1
    dimnames(S) <- dimnames(C) <- list(nm, nm)
    attr(S, "stddev") <- stats::setNames(sd, nm)
    attr(S, "correlation") <- C
    S
  })
  names(out) <- joint_term_names(x)
  structure(out, sc = 1, useSc = FALSE,
            correlated = !all(vapply(x$re, `[[`, NA, "diagonal")), class = "VarCorr.vm")
}

#' @rdname vm_crossed-methods
#' @export
ranef.vm_crossed <- function(object, condVar = TRUE, ...) {
  check_dots("ranef", ...)
  g <- vapply(object$re, `[[`, "", "group_name")
  out <- lapply(unique(g), function(u) {
    k <- which(g == u)
    B <- do.call(cbind, lapply(object$re[k], function(r) {
      colnames(r$modes) <- r$columns
      r$modes
    }))
    df <- as.data.frame(B, check.names = FALSE)
    rownames(df) <- object$re[[k[1L]]]$levels
    if (isTRUE(condVar)) {
      # terms of one factor are independent: their blocks side by side
      q <- ncol(B)
      V <- array(0, c(q, q, nrow(B)))
      at <- 0L
      for (r in object$re[k]) {
        i <- at + seq_along(r$columns)
        V[i, i, ] <- r$condvar
        at <- at + length(i)
      }
      attr(df, "postVar") <- V
    }
    df
  })
  structure(stats::setNames(out, unique(g)), class = "ranef.vm")
}

