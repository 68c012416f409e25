# Newton steps at held anchors on a fixed curvature: the negative Hessian
# of the three-node fit at its estimate. The final rule's objective differs
# from that fit's by its integration error only, a smooth function of the
# parameters whose curvature is small beside the information, so the steps
# converge fast from the three-node estimate and cost one evaluation each,
# where nlminb builds its curvature again over twenty or more evaluations.

# Steps from theta until the predicted increase g' H^-1 g / 2 is below
# `gain`, halving any step that does not increase the log-likelihood;
# list(theta, loglik, gradient, ok) with ok FALSE where the curvature is not
# positive definite or a step failed, for the caller to go on with nlminb.
nested_newton <- function(prob, theta, anchor, info, gain = 1e-9, steps = 12L) {
  R <- tryCatch(chol(info), error = function(e) NULL)
  r <- nested_eval(prob, theta, anchor)
  if (is.null(R) || !is.finite(r$loglik)) return(list(theta = theta, r = r, ok = FALSE))
  for (k in seq_len(steps)) {
    d <- backsolve(R, forwardsolve(t(R), r$gradient))
    if (!(sum(d * r$gradient) / 2 >= gain)) return(list(theta = theta, r = r, ok = TRUE))
    for (h in 0:5) {
      next_theta <- theta + d / 2^h
      nr <- nested_eval(prob, next_theta, anchor)
      if (is.finite(nr$loglik) && nr$loglik >= r$loglik) break
    }
    if (!(is.finite(nr$loglik) && nr$loglik >= r$loglik))
      return(list(theta = theta, r = r, ok = FALSE))
    theta <- next_theta
    r <- nr
  }
  list(theta = theta, r = r, ok = FALSE)
}
