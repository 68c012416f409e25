// Sizes that disagree would make an entry point read or write out of bounds;
// every entry point refuses them with an R error that names the argument and
// its value, before it writes anything.
#include "r_session.h"

#include <velmoran.h>

#include <climits>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Groups the entry points by the shape of their argument list, which decides the faults that can
// reach them: Binary and Count take p, TwoEffect takes p and q, and TwoPart takes plen, q, p1 and
// p2 but no p.
enum class Kind { Binary, Count, TwoEffect, TwoPart };

// The sizes an entry point sees; the arrays behind them are large enough
// for every case, so a missing check shows as a wrong result, not a crash.
struct Sizes {
  // The defaults agree with one another, so a case that changes one of them creates one
  // disagreement. N = 6 is the sum of csize, q = 3 is the packed length of a 2 x 2 lower triangle,
  // and plen = 6 is just enough for p1 + p2 + 4 = 1 + 1 + 4.
  int N = 6, K = 2, M = 3, p = 2, q = 3, p1 = 1, p2 = 1, plen = 6;
  // K must equal the length of this vector. A case that installs a longer one has to raise K as
  // well, or the extra entries are not counted.
  std::vector<int> csize = {4, 2};
};

struct Buffers {
  // Every real argument of a call points at this same storage, so its one value has to be
  // acceptable in each of those roles.
  std::vector<double> reals = std::vector<double>(4096, 0.5); // in (0, 1) and (-1, 1)
  std::vector<int> counts = std::vector<int>(4096, 1);
};

using Call = std::function<void(const Sizes &, const Buffers &, double *out)>;

// One row per routine: the name labels failures, the kind selects the bad inputs, and the call
// hides the routine's own signature behind a common one.
struct EntryPoint {
  const char *name;
  Kind kind;
  Call call;
};

// Shorthands for the argument lists: r = a double array, i = an int array.
#define VT_R b.reals.data()
// These macros expand to the parameters of the enclosing lambda, so every lambda in the table must
// name them s and b.
#define VT_I b.counts.data()
// Evaluated when the lambda runs, after a case has replaced csize, so the routine sees the altered
// vector.
#define VT_CS s.csize.data()

// Both tests loop over this table, so a routine missing from it gets neither the valid call nor
// the bad ones.
const EntryPoint kEntryPoints[] = {
    {"lik_QMC1", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       lik_QMC1(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, &s.M, out);
     }},
    {"lik_GH1", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       // The GH routines take one more real array before M than their QMC counterparts, here and
       // in the later groups that have both.
       lik_GH1(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M, out);
     }},
    {"grad_QMC1", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_QMC1(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, &s.M, out);
     }},
    {"grad_GH1", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_GH1(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M, out);
     }},
    {"grad_tot_QMC1", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_tot_QMC1(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, &s.M, out);
     }},
    {"grad_tot_GH1", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_tot_GH1(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M,
                    out);
     }},
    {"lik_GH1_probit", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       lik_GH1_probit(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M,
                      out);
     }},
    {"grad_GH1_probit", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_GH1_probit(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M,
                       out);
     }},
    {"grad_tot_GH1_probit", Kind::Binary,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_tot_GH1_probit(VT_R, &s.p, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R,
                           &s.M, out);
     }},
    {"lik_pois_QMC1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       // The count routines take one integer array before N where the binary ones take two.
       lik_pois_QMC1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M, out);
     }},
    {"lik_pois_GH1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       lik_pois_GH1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, VT_R, &s.M,
                    out);
     }},
    {"grad_pois_QMC1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_pois_QMC1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M, out);
     }},
    {"grad_pois_GH1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_pois_GH1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, VT_R, &s.M,
                     out);
     }},
    {"lik_nb_QMC1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       lik_nb_QMC1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M, out);
     }},
    {"lik_nb_GH1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       lik_nb_GH1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, VT_R, &s.M, out);
     }},
    {"grad_nb_QMC1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_nb_QMC1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, &s.M, out);
     }},
    {"grad_nb_GH1", Kind::Count,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_nb_GH1(VT_R, &s.p, VT_R, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R, VT_R, &s.M, out);
     }},
    {"lik_QMC2", Kind::TwoEffect,
     [](const Sizes &s, const Buffers &b, double *out) {
       // q follows p directly, and two real arrays come after it instead of one.
       lik_QMC2(VT_R, &s.p, &s.q, VT_R, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, &s.M,
                out);
     }},
    {"lik_GH2", Kind::TwoEffect,
     [](const Sizes &s, const Buffers &b, double *out) {
       lik_GH2(VT_R, &s.p, &s.q, VT_R, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R,
               &s.M, out);
     }},
    {"grad_QMC2", Kind::TwoEffect,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_QMC2(VT_R, &s.p, &s.q, VT_R, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, &s.M,
                 out);
     }},
    {"grad_GH2", Kind::TwoEffect,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_GH2(VT_R, &s.p, &s.q, VT_R, VT_R, VT_I, VT_I, &s.N, VT_CS, &s.K, nullptr, VT_R, VT_R,
                &s.M, out);
     }},
    {"lik_tp_GH1", Kind::TwoPart,
     [](const Sizes &s, const Buffers &b, double *out) {
       // plen stands where the other kinds pass p. Sizes::p never reaches this routine, so a bad p
       // could not be detected here.
       lik_tp_GH1(VT_R, &s.plen, &s.q, VT_R, &s.p1, VT_R, &s.p2, VT_I, VT_R, &s.N, VT_CS, &s.K,
                  nullptr, VT_R, VT_R, &s.M, out);
     }},
    {"grad_tp_GH1", Kind::TwoPart,
     [](const Sizes &s, const Buffers &b, double *out) {
       grad_tp_GH1(VT_R, &s.plen, &s.q, VT_R, &s.p1, VT_R, &s.p2, VT_I, VT_R, &s.N, VT_CS, &s.K,
                   nullptr, VT_R, VT_R, &s.M, out);
     }},
};

#undef VT_R
#undef VT_I
#undef VT_CS

// One fault per case (a negative N or K also makes the sizes disagree, but
// the sign is what is reported).  `message` is the start of the R error.
struct BadInput {
  // Becomes the last part of the test's name, so it must be unique and use only letters, digits
  // and underscores.
  std::string name;
  std::vector<Kind> kinds; // entry points it applies to; empty: all
  // Receives a fresh default Sizes and changes only what the fault needs.
  std::function<void(Sizes &)> spoil;
  // Only a prefix, so a routine may append further text to its error without failing the test.
  std::string message;
};

// Defined before kBadInputs, which copies it: within one source file, dynamic initialization runs
// in order of definition.
const std::vector<Kind> kWithP = {Kind::Binary, Kind::Count, Kind::TwoEffect};
const std::vector<Kind> kWithQ = {Kind::TwoEffect, Kind::TwoPart};

const BadInput kBadInputs[] = {
    {"negative_N", {}, [](Sizes &s) { s.N = -1; }, "velmoran: N is -1 but must not be negative"},
    {"negative_K", {}, [](Sizes &s) { s.K = -1; }, "velmoran: K is -1 but must not be negative"},
    {"negative_M", {}, [](Sizes &s) { s.M = -1; }, "velmoran: M is -1 but must not be negative"},
    {"negative_p", kWithP, [](Sizes &s) { s.p = -1; },
     "velmoran: p is -1 but must not be negative"},
    {"negative_p1",
     {Kind::TwoPart},
     [](Sizes &s) { s.p1 = -1; },
     "velmoran: p1 is -1 but must not be negative"},
    {"negative_p2",
     {Kind::TwoPart},
     [](Sizes &s) { s.p2 = -1; },
     "velmoran: p2 is -1 but must not be negative"},
    {"negative_cluster_size",
     {},
     [](Sizes &s) {
       // The entries still add up to N = 4 - 2 + 4 = 6, so a check of the sum alone would accept
       // them and only the sign check can object.
       s.csize = {4, -2, 4};
       s.K = 3;
     },
     "velmoran: csize[1] is -2 but must not be negative"},
    {"sizes_short_of_N",
     {},
     [](Sizes &s) {
       // Still two clusters, so K stays valid; 20 + 27 = 47 falls short of 50.
       s.csize = {20, 27};
       s.N = 50;
     },
     "velmoran: cluster sizes add up to 47 but N is 50"},
    // Summed in 32 bits these wrap around to exactly N = 0.  With no points
    // most routines that missed it would return at once; one that walks the
    // observations anyway (the two-part cluster sums) runs into the test
    // timeout instead of finishing.
    {"sizes_overflowing_int",
     {},
     [](Sizes &s) {
       // 2 * 2147483647 + 2 = 4294967296 = 2^32, whose low 32 bits are all zero. The expected
       // message shows the full sum, so the total has to be formed in a wider type.
       s.csize = {INT_MAX, INT_MAX, 2};
       s.K = 3;
       s.N = 0;
       s.M = 0;
     },
     "velmoran: cluster sizes add up to 4294967296 but N is 0"},
    {"one_packed_entry_short", kWithQ, [](Sizes &s) { s.q = 2; }, "velmoran: q is 2 but must be 3"},
    // A 3 x 3 factor would be unpacked into the 2 x 2 one.
    {"packed_entries_of_a_bigger_factor", kWithQ, [](Sizes &s) { s.q = 6; },
     "velmoran: q is 6 but must be 3"},
    {"par_too_short_for_the_two_parts",
     {Kind::TwoPart},
     [](Sizes &s) {
       // One more column in the second part raises the need to 1 + 2 + 4 = 7, one above the
       // unchanged plen.
       s.p2 = 2;
       s.plen = 6;
     },
     "velmoran: plen is 6 but must be at least p1 + p2 + 4 = 7"},
};

// Tells whether a case can reach a routine of this kind; without it, a fault in an argument the
// routine does not take would be expected to raise an error.
bool applies(const BadInput &c, Kind k) {
  if (c.kinds.empty())
    return true;
  for (Kind x : c.kinds)
    if (x == k)
      return true;
  return false;
}

// Finite values first (a lik routine would set out[0] to 0, a total score
// add to it), NaN after.
std::vector<double> sentinel_out() {
  // Adding to a NaN leaves a NaN, so an accumulating write could go unseen in this tail; the
  // finite entries below expose it.
  std::vector<double> out(4096, std::nan("1"));
  out[0] = -123.5;
  out[1] = 0.0;
  out[2] = 7.0;
  return out;
}

// The control for the table of bad inputs: if the default sizes were themselves refused, the
// refusals tested below would prove nothing about the fault introduced.
TEST(ArgumentChecks, ValidSizesRaiseNothing) {
  const Buffers b;
  for (const EntryPoint &e : kEntryPoints) {
    const Sizes s;
    std::vector<double> out(4096, 0.0);
    std::string message;
    EXPECT_TRUE(vtest::run_catching_r_error([&] { e.call(s, b, out.data()); }, &message))
        << e.name << ": " << message;
  }
}

// Each BadInput becomes one test, and the loop over the entry points runs inside it.
class ArgumentChecks : public ::testing::TestWithParam<BadInput> {};

TEST_P(ArgumentChecks, RaiseAnRErrorNamingTheValueAndWriteNothing) {
  const BadInput &c = GetParam();
  const Buffers b;
  for (const EntryPoint &e : kEntryPoints) {
    if (!applies(c, e.kind))
      continue;
    // Built anew for every routine, so each starts from the defaults plus this one fault.
    Sizes s;
    c.spoil(s);
    const std::vector<double> before = sentinel_out();
    std::vector<double> out = before;
    std::string message;
    // False means that an R error ended the call, and its text is then in message.
    const bool completed = vtest::run_catching_r_error([&] { e.call(s, b, out.data()); }, &message);
    EXPECT_FALSE(completed) << e.name << " accepted it";
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(message.rfind(c.message, 0), 0u)
        << e.name << ": \"" << message << "\" does not start with \"" << c.message << "\"";
    // Compared by bits because NaN is unequal to itself, so an ordinary comparison would fail even
    // on an untouched buffer.
    EXPECT_TRUE(vtest::bits_equal(out, before)) << e.name << " wrote to out";
  }
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput; it prints the case name in place of a dump of the object's bytes.
void PrintTo(const BadInput &c, std::ostream *os) {
  *os << c.name;
}

// The lambda supplies the name suffix, giving tests such as
// Table/ArgumentChecks.RaiseAnRErrorNamingTheValueAndWriteNothing/negative_N instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Table, ArgumentChecks, ::testing::ValuesIn(kBadInputs),
                         [](const auto &param_info) { return param_info.param.name; });

} // namespace
