# Turns the results of one benchmark run into the tables of bench/README.md.
#
# Usage: Rscript bench/report.R RESULTS_DIR README
# Reads RESULTS_DIR/bench.json (Google Benchmark JSON), peak_rss.txt and
# compare_lme4.{md,csv} when present, and replaces the text between the
# markers "<!-- results:begin -->" and "<!-- results:end -->" of README.
#
# Figures are medians over the repetitions when the run had several, else the
# single measurement; nanoseconds per pair are real time divided by the
# observation-point pairs of one call (observation-pairs-of-points for the
# product rule), so threaded and single-threaded runs compare directly.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript report.R RESULTS_DIR README")
res_dir <- args[[1]]
readme <- args[[2]]
suppressPackageStartupMessages(library(jsonlite))
`%||%` <- function(a, b) if (is.null(a)) b else a

# Google Benchmark writes NaN (the spread of a constant counter) and inf,
# which are not JSON; they carry nothing the tables use.
json <- paste(readLines(file.path(res_dir, "bench.json"), warn = FALSE), collapse = "\n")
json <- gsub(":\\s*-?(NaN|nan|inf|Infinity)\\b", ": null", json, perl = TRUE)
j <- fromJSON(json)
ctx <- j$context
b <- j$benchmarks
if (is.null(b$error_occurred)) b$error_occurred <- FALSE
b$error_occurred[is.na(b$error_occurred)] <- FALSE
if (is.null(b$aggregate_name)) b$aggregate_name <- NA_character_
to_ns <- c(ns = 1, us = 1e3, ms = 1e6, s = 1e9)

runs <- unique(b$run_name)
one <- do.call(rbind, lapply(runs, function(r) {
  x <- b[b$run_name == r, ]
  if (any(x$error_occurred)) {
    return(data.frame(run = r, ns = NA_real_, pairs = NA_real_, same = NA_real_,
                      reps = 0L, error = x$error_message[1]))
  }
  med <- x[!is.na(x$aggregate_name) & x$aggregate_name == "median", ]
  it <- x[x$run_type == "iteration", ]
  row <- if (nrow(med)) med[1, ] else it[1, ]
  same <- if (!is.null(row$same_bits_as_library)) row$same_bits_as_library else NA_real_
  data.frame(run = r, ns = row$real_time * to_ns[[row$time_unit]] / row$pairs, pairs = row$pairs,
             same = same, reps = if (nrow(med)) med$repetitions[1] else nrow(it),
             error = NA_character_)
}))
parts <- strsplit(sub("/min_time:[^/]*", "", sub("/real_time$", "", one$run)), "/")
one$routine <- vapply(parts, `[`, "", 1)
one$resp <- vapply(parts, `[`, "", 2)
one$size <- vapply(parts, `[`, "", 3)
one$threads <- vapply(parts, function(p) if (length(p) >= 4) sub("threads:", "", p[4]) else "1", "")

cores <- as.integer(ctx$usable_cores %||% ctx$num_cpus)
eight <- as.character(min(8L, cores))
get_ns <- function(routine, resp, size, threads = "1") {
  v <- one$ns[one$routine == routine & one$resp == resp & one$size == size & one$threads == threads]
  if (length(v)) v[[1]] else NA_real_
}
# The baseline of the same family and rule: logistic for the probit,
# two-effect and two-part routines, QMC for the QMC ones, the logistic
# gradient baseline for every gradient routine of the binary families.  Only
# the likelihoods of the three baseline families and grad_QMC1/grad_GH1 do
# exactly their baseline's work; the other ratios are for scale.
baseline_of <- function(routine) {
  rule <- if (grepl("QMC", routine)) "QMC1" else "GH1"
  if (grepl("_pois_", routine)) return(sprintf("baseline_pois_%s", rule))
  if (grepl("_nb_", routine)) return(sprintf("baseline_nb_%s", rule))
  if (grepl("^grad", routine) && !grepl("_tp_", routine))
    return(sprintf("baseline_grad_logit_%s", rule))
  sprintf("baseline_logit_%s", rule)
}
like_for_like <- "^(lik_(QMC1|GH1|pois_QMC1|pois_GH1|nb_QMC1|nb_GH1)|grad_(QMC1|GH1))$"
baseline_resp <- function(resp) if (resp == "twopart") "binary" else resp
f2 <- function(x, d = 2) ifelse(is.na(x), "n/a", formatC(x, format = "f", digits = d))
verdict <- function(ok) ifelse(is.na(ok), "not measured", ifelse(ok, "met", "MISSED"))

# Rows in the order of the public header, whatever order the (randomly
# interleaved) run produced.
canonical <- c("lik_QMC1", "lik_GH1", "grad_QMC1", "grad_GH1", "grad_tot_QMC1", "grad_tot_GH1",
               "lik_GH1_probit", "grad_GH1_probit", "grad_tot_GH1_probit", "lik_pois_QMC1",
               "lik_pois_GH1", "grad_pois_QMC1", "grad_pois_GH1", "lik_nb_QMC1", "lik_nb_GH1",
               "grad_nb_QMC1", "grad_nb_GH1", "lik_QMC2", "lik_GH2", "grad_QMC2", "grad_GH2",
               "lik_tp_GH1", "grad_tp_GH1", "baseline_logit_GH1", "baseline_logit_QMC1",
               "baseline_grad_logit_GH1", "baseline_grad_logit_QMC1", "floor_logit",
               "baseline_pois_GH1", "baseline_pois_QMC1", "floor_pois", "baseline_nb_GH1",
               "baseline_nb_QMC1")
resp_order <- c("binary", "binomial", "count", "twopart")
one <- one[order(match(one$routine, canonical), match(one$resp, resp_order)), ]
routines <- one[!grepl("^(baseline|floor)_", one$routine), ]
keys <- unique(routines[, c("routine", "resp")])

# ---- Per-routine table.
tab <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
  r <- keys$routine[i]
  s <- keys$resp[i]
  base <- baseline_of(r)
  sm1 <- get_ns(r, s, "small")
  sma <- get_ns(r, s, "small", "all")
  me1 <- get_ns(r, s, "medium")
  me8 <- get_ns(r, s, "medium", eight)
  la1 <- get_ns(r, s, "large")
  la8 <- get_ns(r, s, "large", eight)
  data.frame(routine = r, resp = s, small = sm1, small_thr = sma / sm1, medium = me1,
             medium_speedup = me1 / me8, large = la1, large_speedup = la1 / la8,
             vs_base_small = sm1 / get_ns(base, baseline_resp(s), "small"),
             vs_base_medium = me1 / get_ns(base, baseline_resp(s), "medium"),
             vs_base_large = la1 / get_ns(base, baseline_resp(s), "large"))
}))

base_rows <- one[grepl("^(baseline|floor)_", one$routine), ]

# ---- Targets.
gh1_base <- get_ns("lik_GH1", "binary", "medium") / get_ns("baseline_logit_GH1", "binary", "medium")
gh1_floor <- get_ns("lik_GH1", "binary", "medium") / get_ns("floor_logit", "binary", "medium")
nb_base <- get_ns("lik_nb_GH1", "count", "medium") / get_ns("baseline_nb_GH1", "count", "medium")
worst_of <- function(rows) {
  m <- cbind(rows$vs_base_small, rows$vs_base_medium, rows$vs_base_large)
  if (!nrow(rows) || all(is.na(m))) return(list(value = NA_real_, at = "n/a"))
  v <- max(m, na.rm = TRUE)
  w <- which(m == v, arr.ind = TRUE)
  list(value = v, at = sprintf("%s/%s/%s", rows$routine[w[1, 1]], rows$resp[w[1, 1]],
                               c("small", "medium", "large")[w[1, 2]]))
}
worst_lik <- worst_of(tab[grepl(like_for_like, tab$routine), ])
worst_all <- worst_of(tab)
worst_small <- suppressWarnings(max(tab$small_thr, na.rm = TRUE))
worst_small_at <- if (is.finite(worst_small)) {
  k <- which.max(tab$small_thr)
  sprintf("%s/%s", tab$routine[k], tab$resp[k])
} else "n/a"
eff <- c(tab$medium_speedup, tab$large_speedup) / as.numeric(eight)
worst_eff <- suppressWarnings(min(eff, na.rm = TRUE))
worst_eff_at <- if (is.finite(worst_eff)) {
  k <- which.min(eff)
  n <- nrow(tab)
  sprintf("%s/%s/%s", tab$routine[(k - 1) %% n + 1], tab$resp[(k - 1) %% n + 1],
          if (k <= n) "medium" else "large")
} else "n/a"
fin <- function(x) if (is.finite(x)) x else NA_real_

cmp_csv <- file.path(res_dir, "compare_lme4.csv")
lme4_fast <- NA_real_
lme4_inproc <- NA_real_
lme4_equal <- NA_real_
lme4_equal_note <- "not measured"
# The comparison belongs to this run only if it was written after the suite.
same_run <- function(f) file.exists(f) && file.mtime(f) >= file.mtime(file.path(res_dir, "bench.json"))
if (same_run(cmp_csv)) {
  cmp <- read.csv(cmp_csv)
  t25 <- cmp$seconds[cmp$method == "lme4 glmer nAGQ = 25"]
  vm <- cmp[grepl("^velmoran", cmp$method), ]
  lme4_fast <- t25 / vm$seconds[vm$M == 25 & vm$threads == max(vm$threads)]
  all_ns <- get_ns("lik_GH1", "binary", "medium", "all")
  pairs <- one$pairs[one$routine == "lik_GH1" & one$resp == "binary" & one$size == "medium"][1]
  lme4_inproc <- t25 / (all_ns * pairs * 1e-9)
  cmd <- readLines(file.path(res_dir, "compare_lme4.md"))
  lme4_equal_note <- "see the comparison table below (lme4 nAGQ = 1, 10, 25 at matched accuracy)"
  # The equal-accuracy ratio at 8 threads against lme4's most accurate level
  # that lik_GH1 reaches on the grid.
  rows <- grep("^\\| (1|10|25) \\|", cmd, value = TRUE)
  if (length(rows)) {
    cells <- lapply(strsplit(rows, "\\|"), trimws)
    r8 <- suppressWarnings(as.numeric(vapply(cells, `[`, "", 8)))
    lev <- vapply(cells, `[`, "", 2)
    ok <- which(!is.na(r8))
    if (length(ok)) {
      k <- max(ok)
      lme4_equal <- r8[k]
      lme4_equal_note <- sprintf("against nAGQ = %s, the most accurate level lik_GH1 reaches by M = 4000", lev[k])
    }
  }
}

peak_file <- file.path(res_dir, "peak_rss.txt")
peak <- if (file.exists(peak_file) && length(readLines(peak_file))) {
  read.table(peak_file, col.names = c("routine", "size", "resp", "threads", "before_mb",
                                      "peak_mb", "increase_mb"),
             colClasses = c("character", "character", "character", "character", "numeric",
                            "numeric", "numeric"), fill = TRUE)
} else NULL

machine <- file.path(res_dir, "machine.txt")
mach <- if (file.exists(machine)) readLines(machine) else character(0)
field <- function(key) {
  v <- sub(paste0("^", key, ": "), "", grep(paste0("^", key, ": "), mach, value = TRUE))
  if (length(v)) v[[1]] else "?"
}
out <- c(
  sprintf("Run of %s: %d usable cores (%s), load average %s at the start; %s repetition(s) per benchmark, medians reported.",
          field("date"), cores, field("cpu"), field("load average before the run"), max(one$reps)),
  sprintf("Threaded figures use %s threads (min(8, cores)) on medium and large, all cores (VELMORAN_NUM_THREADS unset) on small.", eight),
  "",
  "### Targets",
  "",
  "| target | measured | goal | verdict |",
  "|---|---:|---:|---|",
  sprintf("| lik_GH1 binary medium, 1 thread, / baseline | %s | <= 0.60 | %s |", f2(gh1_base), verdict(gh1_base <= 0.6)),
  sprintf("| lik_GH1 binary medium, 1 thread, / floor | %s | <= 1.30 | %s |", f2(gh1_floor), verdict(gh1_floor <= 1.3)),
  sprintf("| lik_nb_GH1 medium, 1 thread, / baseline | %s | <= 0.35 | %s |", f2(nb_base), verdict(nb_base <= 0.35)),
  sprintf("| slowest routine with a like-for-like baseline / that baseline, 1 thread (%s) | %s | <= 1.00 | %s |", worst_lik$at, f2(worst_lik$value), verdict(worst_lik$value <= 1)),
  sprintf("| slowest of all routines / its family's baseline, 1 thread, for scale (%s) | %s | <= 1.00 | %s |", worst_all$at, f2(worst_all$value), verdict(worst_all$value <= 1)),
  sprintf("| slowest small call, all cores / 1 thread (%s) | %s | <= 1.05 | %s |", worst_small_at, f2(fin(worst_small), 3), verdict(fin(worst_small) <= 1.05)),
  sprintf("| lowest parallel efficiency at %s threads, medium and large (%s) | %s | >= 0.80 | %s |", eight, worst_eff_at, f2(fin(worst_eff)), verdict(fin(worst_eff) >= 0.8)),
  sprintf("| lme4 nAGQ = 25 / lik_GH1 M = 25 on all cores, through .C | %s | >= 20 | %s |", f2(lme4_fast, 1), verdict(lme4_fast >= 20)),
  sprintf("| lme4 nAGQ = 25 / lik_GH1 M = 25 on all cores, in-process benchmark (no .C copies) | %s | >= 20 | %s |", f2(lme4_inproc, 1), verdict(lme4_inproc >= 20)),
  sprintf("| lme4 / lik_GH1 at equal accuracy, 8 threads (%s) | %s | >= 2 | %s |", lme4_equal_note, f2(lme4_equal, 1), verdict(lme4_equal >= 2)),
  "",
  "### Baseline and floor (ns per observation-point pair, one thread)",
  "",
  "| benchmark | data | small | medium | large | output bit-identical to the library |",
  "|---|---|---:|---:|---:|---|")
bk <- unique(base_rows[, c("routine", "resp")])
for (i in seq_len(nrow(bk))) {
  r <- bk$routine[i]
  s <- bk$resp[i]
  same <- base_rows$same[base_rows$routine == r & base_rows$resp == s]
  same_txt <- if (all(is.na(same))) "" else if (all(same == 1, na.rm = TRUE)) "yes" else if (any(same == -1, na.rm = TRUE)) "library routine missing" else "NO"
  out <- c(out, sprintf("| %s | %s | %s | %s | %s | %s |", r, s, f2(get_ns(r, s, "small")),
                        f2(get_ns(r, s, "medium")), f2(get_ns(r, s, "large")), same_txt))
}
out <- c(out, "",
  "### Every entry point",
  "",
  sprintf("ns per pair on one thread; \"small: all / 1\" is the small call's time with all cores allowed over its one-thread time; speed-ups are at %s threads; \"/ baseline\" divides by the plain baseline of the same family, rule and data: the logistic likelihood for the probit, two-effect and two-part likelihoods, the logistic per-cluster gradient for every gradient routine of the binary families, the family's likelihood for the count gradients. Only the likelihoods of the logistic, Poisson and negative binomial families and grad_QMC1/grad_GH1 do exactly their baseline's work (marked *); the rest are for scale.", eight),
  "",
  "| routine | data | small | small: all / 1 | medium | medium speed-up | large | large speed-up | / baseline small | / baseline medium | / baseline large |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", tab$routine,
          ifelse(grepl(like_for_like, tab$routine), " *", ""), tab$resp,
          f2(tab$small), f2(tab$small_thr), f2(tab$medium), f2(tab$medium_speedup), f2(tab$large),
          f2(tab$large_speedup), f2(tab$vs_base_small), f2(tab$vs_base_medium), f2(tab$vs_base_large)))
# Speed-up over one thread at every thread count the run measured.
thr <- setdiff(unique(routines$threads[routines$size != "small"]), "1")
thr <- thr[order(suppressWarnings(as.numeric(ifelse(thr == "all", cores, thr))))]
# The default counts are in the table above already; this one is for runs
# with VELMORAN_BENCH_THREADS.
if (length(setdiff(thr, c(eight, "all")))) {
  hdr <- unlist(lapply(c("medium", "large"), function(z) sprintf("%s, %s thr", z, thr)))
  out <- c(out, "", "### Thread scaling (speed-up over one thread)", "",
           sprintf("| routine | data | %s |", paste(hdr, collapse = " | ")),
           sprintf("|---|---|%s", paste(rep("---:|", length(hdr)), collapse = "")))
  for (i in seq_len(nrow(keys))) {
    r <- keys$routine[i]
    s <- keys$resp[i]
    v <- unlist(lapply(c("medium", "large"), function(z)
      vapply(thr, function(n) get_ns(r, s, z) / get_ns(r, s, z, n), 0)))
    out <- c(out, sprintf("| %s | %s | %s |", r, s, paste(f2(v), collapse = " | ")))
  }
}
missing <- unique(one$routine[!is.na(one$error)])
if (length(missing))
  out <- c(out, "", sprintf("Not measured (%s): %s.", one$error[!is.na(one$error)][1],
                            paste(missing, collapse = ", ")))
if (!is.null(peak)) {
  out <- c(out, "", "### Peak resident memory, large case (one call in a fresh process)", "",
           "Resident memory before the call holds the embedded R session and the inputs; the increase is the call's scratch.",
           "", "| routine | data | threads | before call (MB) | peak (MB) | increase (MB) |",
           "|---|---|---:|---:|---:|---:|",
           sprintf("| %s | %s | %s | %.1f | %.1f | %.1f |", peak$routine, peak$resp, peak$threads,
                   peak$before_mb, peak$peak_mb, peak$increase_mb))
}
cmp_md <- file.path(res_dir, "compare_lme4.md")
if (same_run(cmp_md)) {
  out <- c(out, "", "### One objective evaluation against lme4 and glmmTMB (medium logistic data)", "",
           readLines(cmp_md), "", "![time and accuracy](results/compare_lme4.png)")
}

text <- readLines(readme)
begin <- grep("<!-- results:begin -->", text, fixed = TRUE)
end <- grep("<!-- results:end -->", text, fixed = TRUE)
if (length(begin) != 1 || length(end) != 1 || end < begin)
  stop("README lacks exactly one results:begin / results:end marker pair")
writeLines(c(text[seq_len(begin)], "", out, "", text[end:length(text)]), readme)
cat(out, sep = "\n")
