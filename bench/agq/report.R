# Puts the tables of the adaptive-rule benchmarks into bench/README.md,
# between the markers "<!-- agq:begin -->" and "<!-- agq:end -->".
#
# Usage: Rscript bench/agq/report.R RESULTS_DIR README
# Reads RESULTS_DIR/{accuracy,evaluate,pairs,fit_speed}.md, whichever exist.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript report.R RESULTS_DIR README")
res_dir <- args[[1]]
readme <- args[[2]]

part <- function(file, title, note = NULL) {
  path <- file.path(res_dir, file)
  if (!file.exists(path)) return(c(sprintf("### %s", title), "", "Not measured in this run.", ""))
  c(sprintf("### %s", title), "", note, if (length(note)) "", readLines(path), "")
}

body <- c(
  "<!-- agq:begin -->", "",
  part("accuracy.md", "Accuracy against the independent references",
       paste("Error = library - reference (per-cluster integrate(), nested or a validated dense",
             "trapezoid grid in 2-D). Gradient: the largest |g - d| / max(|d|, 1) over the",
             "parameters, d five-point central differences of the library's own log-likelihood",
             "at the same nodes, 2% off the point. Newton steps: from zero, and warm after a",
             "0.1% step of every parameter.")),
  part("evaluate.md", "One evaluation against lme4 (K = 2000 x 50 binary)"),
  "![error against time per evaluation](agq/results/evaluate.png)", "",
  part("pairs.md", "Nanoseconds per observation-node pair, every model"),
  part("fit_speed.md", "Full fits at the defaults"),
  "<!-- agq:end -->")

text <- readLines(readme)
b <- grep("<!-- agq:begin -->", text, fixed = TRUE)
e <- grep("<!-- agq:end -->", text, fixed = TRUE)
if (length(b) != 1 || length(e) != 1 || e < b) stop(readme, " lacks one pair of agq markers")
writeLines(c(text[seq_len(b - 1)], body, text[-seq_len(e)]), readme)
