# Shared by the one-fit memory scripts: the process's peak resident memory
# (VmHWM, bytes) and the loading of the package under test.
hwm <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM:", s, value = TRUE))) * 1024
}
load_package <- function(pkg)
  suppressPackageStartupMessages(switch(pkg, velmoran = library(velmoran),
                                        lme4 = library(lme4), glmmTMB = library(glmmTMB)))
