# Starting the workers of a fit over a cluster: the argument checks, loading
# velmoran on each worker and learning who it is.

check_cluster <- function(cl) {
  if (!inherits(cl, "cluster") || length(cl) == 0L)
    bad_input("cluster must be a cluster object from the parallel package, such as ",
              "makePSOCKcluster(2); it is ", format_class(cl))
  cl
}

check_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  check_count(threads, "threads", min = 1L)
}

format_class <- function(x) {
  if (is.null(x)) "NULL" else paste0("an object of class ", paste(class(x), collapse = "/"))
}

# The library directory velmoran was loaded from, so that workers load the
# same installation as the master.
velmoran_lib <- function() dirname(getNamespaceInfo("velmoran", "path"))

# Started on each worker before velmoran is loaded there, so it must not be a
# function of velmoran's namespace (unserializing one would load whichever
# velmoran the worker finds first).
worker_start <- function(lib, threads, version, ticket) {
  value <- tryCatch({
    if (!is.null(threads)) Sys.setenv(VELMORAN_NUM_THREADS = as.character(threads))
    if (!isNamespaceLoaded("velmoran")) {
      .libPaths(unique(c(lib, .libPaths())))
      loadNamespace("velmoran", lib.loc = lib)
    }
    path <- getNamespaceInfo("velmoran", "path")
    list(host = Sys.info()[["nodename"]], pid = Sys.getpid(), path = path,
         version = as.character(utils::packageVersion("velmoran", lib.loc = dirname(path))),
         threads = Sys.getenv("VELMORAN_NUM_THREADS"))
  }, error = function(e) structure(list(message = conditionMessage(e)),
                                   class = "velmoran_worker_error"))
  list(ticket = ticket, value = value)
}
environment(worker_start) <- globalenv()

# Load velmoran on the first n nodes of cl and learn who they are. A node
# lost or cut off in an earlier fit is refused before anything is sent.
start_workers <- function(cl, n, threads, liveness = NULL) {
  if (is.null(liveness)) liveness <- cluster_liveness()
  st <- new.env(parent = emptyenv())
  st$nodes <- cl[seq_len(n)]
  st$dead <- logical(n)
  st$warned <- logical(n)
  st$broken <- FALSE
  st$timeout <- liveness$timeout
  st$on_loss <- liveness$on_worker_loss
  st$starter <- liveness$starter
  st$threads <- threads
  st$replacement <- rep(NA_integer_, n)
  st$no_replacement <- vector("list", n)
  reg.finalizer(st, stop_replacements, onexit = TRUE)
  st$who <- lapply(st$nodes, function(nd) {
    w <- node_state(nd)$who
    if (is.null(w)) list(host = "?", pid = "?") else w
  })
  for (i in seq_len(n)) {
    why <- node_unusable(st$nodes[[i]])
    if (!is.null(why))
      stop("velmoran: worker ", i, " (host ", st$who[[i]]$host, ", pid ", st$who[[i]]$pid,
           ") of this cluster cannot be used: ", why, ". Start a new cluster, or leave ",
           "the worker out (cluster = cl[-", i, "])", call. = FALSE)
  }
  version <- as.character(utils::packageVersion("velmoran"))
  st$version <- version
  calls <- lapply(seq_len(n), function(i)
    list(node = i, fun = worker_start, args = list(velmoran_lib(), threads, version)))
  # Loading the package from a network file system can take a while on a
  # healthy worker, whatever the fit's limit.
  r <- run_calls(st, calls, max(answer_limit(st), 60))
  for (i in seq_len(n)) {
    f <- r$failures[[i]]
    if (!is.null(f)) worker_failed(st, i, f$msg)
  }
  st$who <- r$values
  for (i in seq_len(n)) {
    set_node_state(st$nodes[[i]], who = st$who[[i]])
    if (!identical(st$who[[i]]$version, version))
      worker_failed(st, i, paste0("it loaded velmoran ", st$who[[i]]$version, " from ",
                                  st$who[[i]]$path, " but the master runs ", version))
  }
  st$id <- new_fit_id()
  st
}
