// R-side guards of the native calls: interrupts delivered between clusters,
// and prepared objects released before the library is unloaded.
#ifndef VELMORAN_R_GUARD_H
#define VELMORAN_R_GUARD_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// Runs call() with interrupt polling armed on this thread (see
// run_clusters).  Returns true when an interrupt or an R error (a time
// limit of setTimeLimit) stopped it; the caller then leaves its state as it
// was before the call and calls raise_interrupt(), from a frame without C++
// objects to destroy.  `pairs_per_cluster` estimates the work of a cluster
// for the calls that do not give theirs.
template <class Call> bool run_interruptible(double pairs_per_cluster, const Call &call);

// Continues the unwinding (interrupt or error) that stopped the last
// run_interruptible(); does not return.
[[noreturn]] void raise_interrupt();

// Frees `object` by release(object) when `ptr` is collected, or when the
// library is unloaded while `ptr` is still alive (its address is then
// cleared).  The finalizer is an R function, not code of this library, so
// that a collection after dyn.unload() does not call into unmapped code.
void release_with(SEXP ptr, void (*release)(void *));

// .Call("velmoran_release", ptr): the finalizer's entry.
SEXP release_external(SEXP ptr);

// Set-up and tear-down from R_init_velmoran and R_unload_velmoran.
void guard_init();
void guard_unload();

// Allocates the unwinding token once, before a call is armed (allocation
// may raise an R error, which must not happen inside the poll).
void ensure_unwind_token();

// The poll of run_interruptible: R_CheckUserInterrupt() with its jump caught.
bool r_interrupt_pending();

} // namespace velmoran

#include "parallel.h"

namespace velmoran {

template <class Call> bool run_interruptible(double pairs_per_cluster, const Call &call) {
  ensure_unwind_token();
  InterruptArm arm{&r_interrupt_pending, pairs_per_cluster, false};
  InterruptArm *outer = armed_interrupts;
  armed_interrupts = &arm;
  call();
  armed_interrupts = outer;
  return arm.fired;
}

} // namespace velmoran

#endif
