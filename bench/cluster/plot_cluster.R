# Plot of bench/cluster/results/cluster.csv: time per evaluation against
# the cores in use (workers x threads), one line per number of workers and
# way of forming the totals (the first way solid, the next dashed), with
# the fit in one process for reference.
out_dir <- file.path("bench", "cluster", "results")
res <- utils::read.csv(file.path(out_dir, "cluster.csv"))
loc <- utils::read.csv(file.path(out_dir, "local.csv"))
grDevices::png(file.path(out_dir, "cluster.png"), width = 1000, height = 450, res = 100)
op <- graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
cols <- c(`1` = "black", `2` = "steelblue", `4` = "darkorange", `8` = "firebrick")
for (set in unique(res$data)) {
  r <- res[res$data == set, ]
  l <- loc[loc$data == set, ]
  yl <- range(c(r$eval_s, l$eval_s)) * c(0.8, 1.25) * 1e3
  graphics::plot(NA, xlim = c(1, 8), ylim = yl, log = "xy", xaxt = "n",
                 xlab = "cores in use (workers x threads)", ylab = "ms per evaluation",
                 main = set)
  graphics::axis(1, at = c(1, 2, 4, 8))
  ways <- unique(r$sums)
  for (w in unique(r$workers)) for (m in ways) {
    s <- r[r$workers == w & r$sums == m, ]
    s <- s[order(s$cores), ]
    first <- m == ways[1L]
    graphics::lines(s$cores, s$eval_s * 1e3, type = "b", pch = if (first) 19 else 1,
                    lty = if (first) 1 else 2, col = cols[[as.character(w)]])
  }
  graphics::points(l$threads, l$eval_s * 1e3, pch = 4, cex = 1.5, lwd = 2)
  graphics::lines(c(1, 8), l$eval_s[l$threads == 1] * 1e3 / c(1, 8), lty = 3, col = "grey40")
  graphics::mtext(paste(paste0(c("solid", "dashed")[seq_along(ways)], ": ", ways),
                        collapse = "; "), side = 3, line = 0.2, cex = 0.7)
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c(paste(names(cols), "worker(s)"), "one process", "ideal from 1 core"),
                   col = c(cols, "black", "grey40"), pch = c(19, 19, 19, 19, 4, NA),
                   lty = c(1, 1, 1, 1, NA, 3))
}
graphics::par(op)
invisible(grDevices::dev.off())
