// The checked arguments of the nested engine's entry points (agq_nested_eval
// and its .Call) and their integration with the registry's family.
#ifndef VELMORAN_AGQ_NESTED_ENTRY_H
#define VELMORAN_AGQ_NESTED_ENTRY_H

#include "../families/contract.h"
#include "nested.h"

namespace velmoran {
namespace agq {

struct NestedCall {
  int family;
  int p;
  Index N;
  const double *par, *X, *X1, *offset;
  int K1, K2;
  const Index *row_start;
  const int *first_inner;
  Rule outer, inner;
  Control control;
  bool adapt;
  NestedOutputs out;
  NestedLayout layout;
  FamilyData data;
};

// The raw arguments, as agq_nested_eval takes them (velmoran.h).
struct NestedArgs {
  const char *family;
  const double *par;
  int p;
  const double *X;
  const int *y;
  const double *ydouble;
  const int *trials;
  const double *offset;
  int N;
  const int *inner_size;
  int K2;
  const int *inner_count;
  int K1;
  const double *outer_nodes, *outer_weights;
  int M1;
  const double *inner_nodes, *inner_weights;
  int M2;
  const double *anchor_in;
  int adapt;
  const double *control;
};

// Every check (R errors naming the argument) before anything is written;
// the outputs are the caller's.
NestedCall checked_nested_call(const NestedArgs &a, const NestedOutputs &out);

// The integration; run on the calling thread after checked_nested_call().
void run_nested_call(const NestedCall &c);

// The number of parameters of a nested model of the family: the p fixed
// effects, two factors and the family's extras; -1 for no such family.
int nested_parameters(const char *family, int p);

} // namespace agq
} // namespace velmoran

#endif
