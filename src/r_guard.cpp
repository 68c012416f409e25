// Interrupts and unloading, the two ways R can leave a native call or its
// objects behind.
//
// An interrupt (Ctrl-C, or the error of a setTimeLimit limit) is raised by R
// with a longjmp, which must not cross C++ frames.  The poll runs
// R_CheckUserInterrupt inside R_UnwindProtect: when R jumps, the clean-up
// hook jumps back to the poll (through R's C frames only), the poll reports
// the interrupt, the workers stop, and the caller resumes R's jump with
// R_ContinueUnwind once its C++ frames are gone.  Calling handlers of the
// condition run at the poll, on the calling thread, while the workers have
// no R to touch.
//
// Unloading: a C finalizer is a pointer into this library; after
// dyn.unload() the next collection of a prepared problem would call unmapped
// code.  The finalizer is therefore an R function (kept by R, whatever
// happens to the library) that calls back in only while the library is
// loaded, and R_unload_velmoran frees every object still registered and
// clears its pointer, so that nothing is left for a later finalizer to free.
#include "r_guard.h"

#include <R_ext/Parse.h>

#include <csetjmp>
#include <cstdlib>

namespace velmoran {
namespace {

SEXP unwind_token = nullptr; // preserved; the jump of the last interrupt
SEXP finalizer = nullptr;    // preserved R function(ptr)

SEXP check_interrupt(void *) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

void leave_on_jump(void *data, Rboolean jump) {
  if (jump)
    std::longjmp(*static_cast<std::jmp_buf *>(data), 1);
}

// The registry of live objects: a doubly linked list, since objects are
// released in any order.
struct Entry {
  SEXP ptr; // not protected: an entry leaves the list before ptr is collected
  void (*release)(void *);
  Entry *prev, *next;
};
Entry *live = nullptr;

Entry *find(SEXP ptr) {
  for (Entry *e = live; e != nullptr; e = e->next)
    if (e->ptr == ptr)
      return e;
  return nullptr;
}

void unlink(Entry *e) {
  if (e->prev != nullptr)
    e->prev->next = e->next;
  else
    live = e->next;
  if (e->next != nullptr)
    e->next->prev = e->prev;
  std::free(e);
}

// Library built into a host without R_init_velmoran (the fuzzers, which
// link the objects): nothing can be unloaded, a C finalizer is safe.
void release_now(SEXP ptr) {
  release_external(ptr);
}

const char *const kFinalizer =
    "function(ptr) if (is.loaded(\"velmoran_release\", PACKAGE = \"velmoran\")) "
    ".Call(\"velmoran_release\", ptr, PACKAGE = \"velmoran\")";

} // namespace

void ensure_unwind_token() {
  if (unwind_token == nullptr) {
    unwind_token = R_MakeUnwindCont();
    R_PreserveObject(unwind_token);
  }
}

bool r_interrupt_pending() {
  std::jmp_buf escape;
  if (setjmp(escape) != 0)
    return true;
  R_UnwindProtect(check_interrupt, nullptr, leave_on_jump, &escape, unwind_token);
  return false;
}

void raise_interrupt() {
  R_ContinueUnwind(unwind_token);
}

void release_with(SEXP ptr, void (*release)(void *)) {
  auto *e = static_cast<Entry *>(std::malloc(sizeof(Entry)));
  if (e == nullptr)
    Rf_error("velmoran: out of memory for the registry of prepared problems");
  e->ptr = ptr;
  e->release = release;
  e->prev = nullptr;
  e->next = live;
  if (live != nullptr)
    live->prev = e;
  live = e;
  if (finalizer != nullptr)
    R_RegisterFinalizerEx(ptr, finalizer, TRUE);
  else
    R_RegisterCFinalizerEx(ptr, release_now, TRUE);
}

SEXP release_external(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP)
    return R_NilValue;
  Entry *e = find(ptr);
  if (e == nullptr)
    return R_NilValue; // released at an unload, or made by another copy of the library
  void *address = R_ExternalPtrAddr(ptr);
  void (*release)(void *) = e->release;
  unlink(e);
  R_ClearExternalPtr(ptr);
  if (address != nullptr)
    release(address);
  return R_NilValue;
}

void guard_init() {
  ensure_unwind_token();
  if (finalizer == nullptr) {
    ParseStatus status;
    SEXP text = PROTECT(Rf_mkString(kFinalizer));
    SEXP parsed = PROTECT(R_ParseVector(text, 1, &status, R_NilValue));
    if (status != PARSE_OK || XLENGTH(parsed) != 1)
      Rf_error("velmoran: internal error: the finalizer does not parse");
    SEXP fun = PROTECT(Rf_eval(VECTOR_ELT(parsed, 0), R_BaseEnv));
    R_PreserveObject(fun);
    finalizer = fun;
    UNPROTECT(3);
  }
}

void guard_unload() {
  while (live != nullptr) {
    Entry *e = live;
    void *address = R_ExternalPtrAddr(e->ptr);
    void (*release)(void *) = e->release;
    R_ClearExternalPtr(e->ptr);
    unlink(e);
    if (address != nullptr)
      release(address);
  }
  if (finalizer != nullptr) {
    R_ReleaseObject(finalizer);
    finalizer = nullptr;
  }
  if (unwind_token != nullptr) {
    R_ReleaseObject(unwind_token);
    unwind_token = nullptr;
  }
}

} // namespace velmoran
