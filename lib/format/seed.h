// The seed of a run's random inputs when the user gives none: drawn from the
// system's random source. Every command prints the seed it used, so that
// the run can be replayed with --seed.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

namespace vorsa {

inline std::uint64_t random_seed() {
  std::random_device source;
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

inline std::uint64_t seed_or_random(std::optional<std::uint64_t> seed) { return seed ? *seed : random_seed(); }

}  // namespace vorsa
