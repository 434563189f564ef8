// The inputs both modules of a comparison are called on: a table of special
// values, then seeded random cases. Every case is a function of the seed and
// its index alone, so that either side, and the report, can make any one of
// them again without the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorsa::compare {

// How long the vectors of a case are: the larger module's variables and
// parameter block, so that both sides read the same values.
struct Shape {
  std::size_t variables = 0;
  std::size_t block = 1;
};

struct Case {
  std::vector<double> variables;       // Shape::variables, then zero room past them
  std::vector<double> block;           // Shape::block values
  std::vector<std::int32_t> integers;  // element 0 is the mode, the rest 0
};

// The table comes first: every variable and parameter at one special value,
// in both modes, then each position alone at each special value with the
// others at 1. Indices from special_case_count(shape) on are random.
std::size_t special_case_count(const Shape& shape);

// Case `index` of the comparison seeded with `seed`, into `out` (reused, so
// that the hot loop allocates nothing).
void make_case(std::uint64_t seed, std::size_t index, const Shape& shape, Case& out);

// A double as vorsa's number syntax reads it back to the same bits:
// hex-float for finite values ("0x1.8p+1", "-0x0p+0"), "inf", "-inf", and
// "nan(0x1)" / "-nan(0x0)" with the payload below the quiet bit.
std::string exact_text(double value);

}  // namespace vorsa::compare
