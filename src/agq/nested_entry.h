// The checked arguments of the nested engine's entry points (agq_nested_eval
// and the .Call) and their integration with the registry's family.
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
  const double *par, *X, *Xb, *offset;
  NestedLevel level[kMaxLevels];
  const Index *row_start;
  Rule bottom_rule;
  Control control;
  bool adapt;
  NestedOutputs out;
  NestedLayout layout;
  FamilyData data;
};

// The raw arguments.  Level 0 is the top; every level l has q[l] effects
// on the columns Z[l] (N x q[l], or null: an intercept) and K[l] groups.
// Rows are ordered by bottom cluster, bottom_size[j] rows each, and the
// groups of every level by the groups of the level above: group g of level
// l < levels - 1 holds counts[l][g] consecutive groups of level l + 1.  The
// rule of level l is the product of the 1-D rule (nodes[l], weights[l],
// M[l] points) over its q[l] dimensions.  par = (beta, the packed factor
// of the bottom level, those of the levels above it from the bottom up,
// the family's extras).  The anchors of the levels above the bottom are
// K[l] x (q + q * above + q (q + 1) / 2) (nested_tree.h): given in
// anchor_in (held unless adapt, the centres a start where adapt) and
// written to anchor_out.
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
  int levels;
  const int *q;
  const double *const *Z;
  const int *K;
  const int *const *counts;
  const int *bottom_size;
  const double *const *nodes;
  const double *const *weights;
  const int *M;
  const double *const *anchor_in; // null, or one per level above the bottom
  double *const *anchor_out;
  int adapt;
  const double *control;
};

// Every check (R errors naming the argument) before anything is written;
// the outputs are the caller's.
NestedCall checked_nested_call(const NestedArgs &a, const NestedOutputs &out);

// The integration; run on the calling thread after checked_nested_call().
void run_nested_call(const NestedCall &c);

// The number of parameters of a nested model of the family with the given
// effects per level; -1 for no such family.
int nested_parameters(const char *family, int p, int levels, const int *q);

// The anchor columns of level l.
int anchor_width(int levels, const int *q, int l);

} // namespace agq
} // namespace velmoran

#endif
