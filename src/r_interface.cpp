// Registration of the native routines with R.
//
// Every .C entry point is registered with its argument count, so that R
// refuses a call with the wrong number of arguments before the routine runs.
// The adaptive entry points (callable through .C by hosts that pass every
// array) are registered with their argument types too, so that an integer
// vector where the routine reads doubles is refused as well.  The .Call
// routines of the prepared problem are registered with their counts.
// Dynamic lookup is then switched off: R finds these routines by their registered names only, and
// nothing else in the shared object can be called from R by accident.
#include "frame.h"
#include "r_exact_sum.h"
#include "r_guard.h"
#include "r_nested.h"
#include "r_problem.h"
#include "r_simd.h"
#include "r_sparse_inverse.h"

#include <R_ext/Rdynload.h>

namespace {

constexpr R_NativePrimitiveArgType D = REALSXP;
constexpr R_NativePrimitiveArgType I = INTSXP;

// Argument types of the adaptive entry point (see velmoran.h for the
// meaning of each array).
constexpr R_NativePrimitiveArgType S = STRSXP;
R_NativePrimitiveArgType agq_eval_types[] = {S, I, D, I, D, D, I, D, I, D, D, I, I, I,
                                             I, D, D, I, I, D, D, D, D, D, D, D, D};

// Argument types of the nested entry point.
R_NativePrimitiveArgType agq_nested_eval_types[] = {S, D, I, D, I, D, I, D, I, I, I, I, I, D, D,
                                                    I, D, D, I, D, I, D, D, D, D, D, D, D, D, D};

template <std::size_t n> constexpr int count_of(const R_NativePrimitiveArgType (&)[n]) {
  return static_cast<int>(n);
}

// Argument counts of the fixed-rule entry points.  Their `reserved` slot
// takes a vector of any type (hosts pass an integer or a double), and R has
// no registered type that accepts any vector, so these are registered with
// their counts alone.
constexpr int kBinaryQmc = 12;
constexpr int kBinaryGh = 13;
constexpr int kCountQmc = 12;
constexpr int kCountGh = 13;
constexpr int kTwoQmc = 14;
constexpr int kTwoGh = 15;
constexpr int kTwoPartGh = 17;

// R keeps every routine as a DL_FUNC and calls it with its registered
// arguments.  The detour through void (*)() is the conversion GCC accepts
// between unrelated function pointer types without a warning.
template <class F> DL_FUNC routine(F *f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

#define VELMORAN_C(name, count)                                                                    \
  { #name, routine(&name), count, nullptr }
#define VELMORAN_TYPED_C(name, types)                                                              \
  { #name, routine(&name), count_of(types), types }

} // namespace

// Frees the prepared problems still alive before the code goes away.  R
// looks the hook up among the registered routines only (dynamic lookup is
// off), so it is registered as a .C routine of no arguments; called so, it
// leaves every problem dead ("prepared in another R session"), nothing worse.
VELMORAN_EXPORT void R_unload_velmoran(DllInfo *) {
  velmoran::guard_unload();
}

namespace {
const R_CMethodDef c_methods[] = {
    {"R_unload_velmoran", routine(&R_unload_velmoran), 0, nullptr},
    VELMORAN_C(lik_QMC1, kBinaryQmc),
    VELMORAN_C(lik_GH1, kBinaryGh),
    VELMORAN_C(grad_QMC1, kBinaryQmc),
    VELMORAN_C(grad_GH1, kBinaryGh),
    VELMORAN_C(grad_tot_QMC1, kBinaryQmc),
    VELMORAN_C(grad_tot_GH1, kBinaryGh),
    VELMORAN_C(lik_GH1_probit, kBinaryGh),
    VELMORAN_C(grad_GH1_probit, kBinaryGh),
    VELMORAN_C(grad_tot_GH1_probit, kBinaryGh),
    VELMORAN_C(lik_pois_QMC1, kCountQmc),
    VELMORAN_C(lik_pois_GH1, kCountGh),
    VELMORAN_C(grad_pois_QMC1, kCountQmc),
    VELMORAN_C(grad_pois_GH1, kCountGh),
    VELMORAN_C(lik_nb_QMC1, kCountQmc),
    VELMORAN_C(lik_nb_GH1, kCountGh),
    VELMORAN_C(grad_nb_QMC1, kCountQmc),
    VELMORAN_C(grad_nb_GH1, kCountGh),
    VELMORAN_C(lik_QMC2, kTwoQmc),
    VELMORAN_C(lik_GH2, kTwoGh),
    VELMORAN_C(grad_QMC2, kTwoQmc),
    VELMORAN_C(grad_GH2, kTwoGh),
    VELMORAN_C(lik_tp_GH1, kTwoPartGh),
    VELMORAN_C(grad_tp_GH1, kTwoPartGh),
    VELMORAN_TYPED_C(agq_eval, agq_eval_types),
    VELMORAN_TYPED_C(agq_nested_eval, agq_nested_eval_types),
    {nullptr, nullptr, 0, nullptr},
};

#undef VELMORAN_C
#undef VELMORAN_TYPED_C

// .Call routines are registered with plain function pointers of SEXP
// arguments; the C++ functions have C-compatible signatures.
const R_CallMethodDef call_methods[] = {
    {"velmoran_prepare", routine(&velmoran::problem_prepare), 14},
    {"velmoran_evaluate", routine(&velmoran::problem_evaluate), 8},
    {"velmoran_evaluate_levels", routine(&velmoran::problem_evaluate_levels), 8},
    {"velmoran_evaluate_partial", routine(&velmoran::problem_evaluate_partial), 9},
    {"velmoran_choose_levels", routine(&velmoran::problem_choose_levels), 6},
    {"velmoran_allocate_levels", routine(&velmoran::allocate_levels), 7},
    {"velmoran_reset", routine(&velmoran::problem_reset), 1},
    {"velmoran_modes", routine(&velmoran::problem_modes), 1},
    {"velmoran_live", routine(&velmoran::problem_live), 1},
    {"vm_ordered_sum", routine(&velmoran::ordered_sum), 2},
    {"velmoran_families", routine(&velmoran::family_table), 0},
    {"velmoran_grid", routine(&velmoran::node_grid), 3},
    {"velmoran_release", routine(&velmoran::release_external), 1},
    {"vm_exact_partial", routine(&velmoran::exact_partial), 1},
    {"vm_exact_combine", routine(&velmoran::exact_combine), 1},
    {"vm_exact_round", routine(&velmoran::exact_round), 1},
    {"velmoran_family_terms", routine(&velmoran::family_terms), 5},
    {"velmoran_simd", routine(&velmoran::simd_path), 1},
    {"velmoran_sparse_inverse_products", routine(&velmoran::sparse_inverse_products), 7},
    {"velmoran_nested_eval", routine(&velmoran::nested_eval), 14},
    {nullptr, nullptr, 0},
};

} // namespace

VELMORAN_EXPORT void R_init_velmoran(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  velmoran::guard_init();
}
