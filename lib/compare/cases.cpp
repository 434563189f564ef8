#include "cases.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace vorsa::compare {

namespace {

constexpr std::uint64_t quiet_bit = 0x0008000000000000ull;
constexpr std::uint64_t exponent_mask = 0x7ff0000000000000ull;
constexpr std::uint64_t mantissa_mask = 0x000fffffffffffffull;

// The special values: signed zeros, subnormals, the extremes, the
// infinities, NaNs with payloads (all quiet, so that the text of the report
// reads back to the same bits) and values where pow(x, 2.0) differs from x*x.
constexpr std::uint64_t specials[] = {
    0x0000000000000000ull,
    0x8000000000000000ull,  // +0, -0
    0x0000000000000001ull,
    0x8000000000000001ull,  // smallest subnormals
    0x000fffffffffffffull,
    0x800fffffffffffffull,  // largest subnormals
    0x0010000000000000ull,
    0x8010000000000000ull,  // smallest normals
    0x7fefffffffffffffull,
    0xffefffffffffffffull,  // largest doubles
    0x7ff0000000000000ull,
    0xfff0000000000000ull,  // infinities
    0x7ff8000000000000ull,
    0xfff8000000000000ull,  // NaN, -NaN
    0x7ff8000000000001ull,
    0xfffc0000deadbeefull,
    0x7fffffffffffffffull,  // NaNs with payloads
    0x3ff0000000000000ull,
    0xbff0000000000000ull,
    0x4000000000000000ull,
    0x3fe0000000000000ull,  // 1, -1, 2, 0.5
    // pow(x, 2.0) and x*x differ in the last bit here.
    0x3ff64c2c19eeab37ull,
    0x3fffca24c0f402f6ull,
    0x3ff9641b5863cf30ull,
    0x420fef7d60178290ull,
    0xbe95322be5d38c30ull,
    0xbe97591ed2f254c9ull,
};

constexpr std::uint64_t one_bits = 0x3ff0000000000000ull;

// splitmix64: a counter-based stream, so that case n needs no case before it.
struct Stream {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// NaNs are made quiet: a signalling NaN does not survive the text of the
// report, and the host's arithmetic quietens it anyway.
std::uint64_t quieten(std::uint64_t bits) {
  if ((bits & exponent_mask) == exponent_mask && (bits & mantissa_mask) != 0) bits |= quiet_bit;
  return bits;
}

double random_value(Stream& s) {
  const std::uint64_t r = s.next();
  const unsigned pick = static_cast<unsigned>(r % 16);
  if (pick < 3) return std::bit_cast<double>(specials[s.next() % std::size(specials)]);
  if (pick < 5) return std::bit_cast<double>(quieten(s.next()));
  // Any sign and mantissa, exponents over a wide range around 1, so that
  // sums and quotients keep the last bits of their terms often enough.
  const std::uint64_t exponent = 1023 - 64 + (r >> 8) % 129;
  return std::bit_cast<double>(((r >> 32) & 1) << 63 | exponent << 52 | (s.next() & mantissa_mask));
}

std::int32_t random_mode(Stream& s) {
  const std::uint64_t r = s.next();
  switch (r % 4) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return -1;
    default:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(r >> 32));
  }
}

// Variables past the shape are zero in every case: a module that reads past
// its variables reads the same on both sides.
constexpr std::size_t variable_room = 16;

void size_case(const Shape& shape, Case& out) {
  out.variables.assign(shape.variables + variable_room, 0.0);
  out.block.assign(shape.block, 0.0);
  out.integers.assign(4, 0);
}

}  // namespace

std::size_t special_case_count(const Shape& shape) { return std::size(specials) * (2 + shape.variables + shape.block); }

void make_case(std::uint64_t seed, std::size_t index, const Shape& shape, Case& out) {
  size_case(shape, out);
  const std::size_t n = std::size(specials);
  const std::size_t positions = shape.variables + shape.block;
  if (index < 2 * n) {
    const double v = std::bit_cast<double>(specials[index % n]);
    for (std::size_t i = 0; i < shape.variables; ++i) out.variables[i] = v;
    for (auto& b : out.block) b = v;
    out.integers[0] = index < n ? 0 : 1;
    return;
  }
  if (index < n * (2 + positions)) {
    const std::size_t k = index - 2 * n;
    const double v = std::bit_cast<double>(specials[k % n]);
    const std::size_t position = k / n;
    for (std::size_t i = 0; i < shape.variables; ++i) out.variables[i] = std::bit_cast<double>(one_bits);
    for (auto& b : out.block) b = std::bit_cast<double>(one_bits);
    if (position < shape.variables)
      out.variables[position] = v;
    else
      out.block[position - shape.variables] = v;
    return;
  }
  Stream s{seed ^ (0xd1b54a32d192ed03ull * (static_cast<std::uint64_t>(index) + 1))};
  for (std::size_t i = 0; i < shape.variables; ++i) out.variables[i] = random_value(s);
  for (auto& b : out.block) b = random_value(s);
  out.integers[0] = random_mode(s);
}

std::string exact_text(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const char* sign = bits >> 63 ? "-" : "";
  if (std::isnan(value)) return fmt::format("{}nan({:#x})", sign, bits & mantissa_mask & ~quiet_bit);
  if (std::isinf(value)) return fmt::format("{}inf", sign);
  return fmt::format("{:a}", value);
}

}  // namespace vorsa::compare
