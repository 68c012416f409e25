#!/usr/bin/env bash
# Runs the host tests of the entry points (tests/testthat/test-entry-*.R,
# test-symbols.R and the prepared problems of test-problem.R) once in an R
# session under valgrind memcheck, then every adaptive routine on the inputs
# of scripts/adaptive_inputs.R, and reports
# the errors and definite leaks whose stack passes through velmoran's shared
# object, next to the totals for the whole process (R itself included).
#
#   scripts/valgrind.sh                 the entry-point host tests
#   VALGRIND_TESTS=all scripts/valgrind.sh   every host test (the model fits
#                                       take a long time under valgrind)
#
# The package is installed into the project-local library .Rlib first
# (scripts/install.sh).  The XML report and the session's output stay in
# build/valgrind/.  Exit status: non-zero when any error or definite leak
# lies in velmoran's frames, or when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/valgrind
mkdir -p "$out"
rm -f "$out"/memcheck.*.xml

need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v R >/dev/null || need+=(r-base-dev)
Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' 2>/dev/null ||
  need+=(r-cran-testthat)
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y --no-install-recommends "${need[@]}"
  else
    echo "missing: run  sudo apt-get install -y --no-install-recommends ${need[*]}" >&2
    exit 1
  fi
fi

if [ -x scripts/install.sh ]; then
  ./scripts/install.sh >"$out/install.log" 2>&1
else
  mkdir -p .Rlib
  R CMD INSTALL --no-multiarch --library=.Rlib . >"$out/install.log" 2>&1
fi

filter='^(entry|symbols|problem)'
[ "${VALGRIND_TESTS:-}" = all ] && filter='.'

cat >"$out/run.R" <<EOF
.libPaths(c("$root/.Rlib", .libPaths()))
library(testthat)
res <- as.data.frame(test_dir("$root/tests/testthat", filter = "$filter",
                              package = "velmoran", load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE))
cat(sprintf("\nvalgrind-host: %d test blocks, %d expectations, %d failed, %d errors, %d skipped\n",
            nrow(res), sum(res\$nb), sum(res\$failed), sum(res\$error), sum(res\$skipped)))
if (sum(res\$failed) + sum(res\$error) > 0) quit(status = 3)
# The adaptive routines through prepared problems: every model, cold and warm,
# every output, small inputs and one spread over threads, on one and three.
library(velmoran)
source("$root/scripts/adaptive_inputs.R")
set.seed(11)
for (threads in c("1", "3")) {
  Sys.setenv(VELMORAN_NUM_THREADS = threads)
  for (m in adaptive_models) for (large in c(FALSE, TRUE))
    invisible(adaptive_evaluate(adaptive_input(m, large)))
}
invisible(gc())
cat(sprintf("valgrind-host: adaptive routines: %d models, small and large inputs, 1 and 3 threads\n",
            length(adaptive_models)))
EOF

start=$(date +%s)
set +e
R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
--errors-for-leak-kinds=definite --track-origins=yes --num-callers=40 --error-limit=no \
--xml=yes --xml-file=$out/memcheck.%p.xml" --vanilla --slave -f "$out/run.R" \
  >"$out/session.log" 2>&1
tests_status=$?
set -e
elapsed=$(($(date +%s) - start))
tail -n 3 "$out/session.log"

# Counts errors by kind, split by whether any frame lies in velmoran.so.
Rscript --vanilla - "$out" "$elapsed" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
files <- list.files(args[1], pattern = "^memcheck\\..*\\.xml$", full.names = TRUE)
total <- 0L; ours <- 0L; kinds <- character(); ours_text <- character()
for (f in files) {
  x <- paste(readLines(f, warn = FALSE), collapse = "\n")
  blocks <- regmatches(x, gregexpr("<error>.*?</error>", x))[[1]]
  for (b in blocks) {
    kind <- sub(".*<kind>([^<]*)</kind>.*", "\\1", b)
    total <- total + 1L
    if (grepl("<obj>[^<]*velmoran\\.so</obj>", b)) {
      ours <- ours + 1L
      kinds <- c(kinds, kind)
      fns <- regmatches(b, gregexpr("<fn>[^<]*</fn>", b))[[1]]
      ours_text <- c(ours_text, paste0(kind, ": ", paste(head(gsub("</?fn>", "", fns), 6),
                                                          collapse = " < ")))
    }
  }
}
cat(sprintf("valgrind: %d process(es), %s s; %d error record(s) in all, %d in velmoran's frames\n",
            length(files), args[2], total, ours))
if (ours > 0) {
  print(table(kinds))
  writeLines(head(ours_text, 20))
  quit(status = 1)
}
EOF
exit $tests_status
