# Methods of nested fits beyond two levels of intercepts (class
# vm_nested_levels, before vm_nested_fit): the conditional predictions add
# every level's effects along its own columns, Z_l b_l of each row's group.

nested_levels_eta <- function(fit, re.form = NULL) {
  eta <- drop(fit$X %*% fit$theta[fit$fixef_idx])
  if (!is.null(fit$offset)) eta <- eta + fit$offset
  if (no_effects_form(re.form)) return(eta)
  for (l in seq_along(fit$nested$levels)) {
    v <- fit$nested$levels[[l]]
    b <- v$re$mean[v$index, , drop = FALSE]
    Z <- fit$Z[[l]]
    eta <- eta + if (is.null(Z)) b[, 1L] else rowSums(Z * b)
  }
  unname(eta)
}

#' @export
predict.vm_nested_levels <- function(object, newdata = NULL, re.form = NULL,
                                     type = c("link", "response"), ...) {
  check_dots("predict", ...)
  if (!is.null(newdata))
    bad_input("newdata is given but a nested fit predicts its fitted rows only")
  if (!is.character(type) || !(type[1L] %in% c("link", "response")))
    bad_input("type is ", value_text(type), " but must be \"link\" or \"response\"")
  eta <- nested_levels_eta(object, re.form)
  if (type[1L] == "link") eta else family_object(object$kind)$linkinv(eta)
}

#' @export
coef.vm_nested_levels <- function(object, ...) {
  check_dots("coef", ...)
  b <- object$theta[object$fixef_idx]
  lv <- rev(object$nested$levels)
  one <- function(v) {
    m <- v$re$mean
    df <- as.data.frame(matrix(b, nrow(m), length(b), byrow = TRUE,
                               dimnames = list(v$re$levels, names(b))), check.names = FALSE)
    for (k in intersect(colnames(m), names(b))) df[[k]] <- df[[k]] + m[, k]
    df
  }
  stats::setNames(lapply(lv, one), vapply(lv, `[[`, "", "name"))
}

# Whether re.form asks for no effects: NULL keeps every level, NA or ~0
# none; these fits take no choice of levels.
no_effects_form <- function(re.form) {
  if (is.null(re.form)) return(FALSE)
  if (identical(re.form, NA) || (inherits(re.form, "formula") && length(re.form) == 2L &&
                                   identical(re.form[[2L]], 0)))
    return(TRUE)
  bad_input("re.form is ", value_text(re.form), " but this nested fit takes NULL (every level), ",
            "NA or ~0 (none)")
}
