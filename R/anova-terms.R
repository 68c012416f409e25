# Likelihood-ratio tests among fits of which one or more has several
# random-effect terms (nested or crossed), and one-factor fits of the same
# data: the smaller model's fixed effects and random-effect terms must be
# among the larger one's.

# The random-effect terms of a fit as "column|group", the group's parts
# sorted so that class:school and school:class are one name.
random_term_keys <- function(fit) {
  group_key <- function(g) vapply(strsplit(g, ":", fixed = TRUE),
                                  function(v) paste(sort(v), collapse = ":"), "")
  if (inherits(fit, "vm_crossed"))
    return(unlist(lapply(fit$re, function(r) paste0(r$columns, "|", group_key(r$group_name)))))
  if (inherits(fit, "vm_nested_levels"))
    return(unlist(lapply(fit$nested$levels, function(v)
      paste0(v$terms, "|", group_key(v$name)))))
  if (inherits(fit, "vm_nested_fit"))
    return(paste0("(Intercept)|", group_key(c(fit$nested$inner_name, fit$nested$top_name))))
  paste0(fit$re_terms, "|", group_key(fit$group_name))
}

# Why `small` is not nested in `big`, or NULL.
terms_not_nested <- function(small, big) {
  fam_ok <- identical(small$kind, big$kind) ||
    big$kind %in% family_object(small$kind)$nested_in
  if (!fam_ok) return(paste0("a ", small$kind, " model is not nested in a ", big$kind, " model"))
  extra <- setdiff(names(fixef(small)), names(fixef(big)))
  if (length(extra))
    return(paste0("the fixed effects ", paste(extra, collapse = ", "),
                  " of the smaller model are not in the larger one"))
  extra <- setdiff(random_term_keys(small), random_term_keys(big))
  if (length(extra))
    return(paste0("the random effects ", paste(extra, collapse = ", "),
                  " of the smaller model are not in the larger one"))
  NULL
}

anova_terms <- function(fits, nm) {
  ok <- vapply(fits, function(f) inherits(f, c("vm_fit", "vm_crossed")), NA)
  if (!all(ok))
    stop("velmoran: anova() compares velmoran fits; argument ", which(!ok)[1L], " is a ",
         class(fits[[which(!ok)[1L]]])[1L], call. = FALSE)
  two_part <- function(f) !inherits(f, c("vm_crossed", "vm_nested_fit")) && has_parts(f)
  if (any(vapply(fits, two_part, NA)))
    stop("velmoran: anova() compares two-part fits with two-part fits only", call. = FALSE)
  if (length(nm) != length(fits))
    stop("velmoran: model.names must be ", length(fits), " names, one per fit", call. = FALSE)
  n <- common_nobs(vapply(fits, function(f) as.numeric(stats::nobs(f)), 0))
  # the fits may hold their rows in different orders (one-factor fits by group)
  ys <- lapply(fits, function(f) sort(as.numeric(f$y)))
  if (!all(vapply(ys[-1L], identical, NA, ys[[1L]])))
    stop("velmoran: anova() needs fits to the same responses", call. = FALSE)
  s <- nested_in_order(fits, nm, vapply(fits, function(f) attr(stats::logLik(f), "df"), 0),
                       terms_not_nested)
  lr_table(s$fits, s$nm, vapply(s$fits, function(f) as.numeric(stats::logLik(f)), 0), s$npar, n)
}

# The names of the models: the expressions of the arguments, or model.names.
anova_model_names <- function(call, model.names) {
  if (!is.null(model.names)) return(model.names)
  c(deparse1l(call$object), vapply(as.list(call$...), deparse1l, ""))
}

anova_several <- function(object, ..., model.names = NULL) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop("velmoran: anova() compares two or more nested velmoran fits; it was given one",
         call. = FALSE)
  anova_terms(fits, anova_model_names(match.call(expand.dots = FALSE), model.names))
}
