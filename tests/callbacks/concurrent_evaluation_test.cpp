// Callbacks are reentrant and keep no state: many threads evaluating them at
// once on one shared block, each into its own buffer, get the reference
// model's bits every time, while other threads make and free blocks of their
// own. Under ThreadSanitizer (the tsan preset) this also shows that no
// callback, setup or cleanup writes anything shared.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "module_table.h"
#include "reference_model.h"

namespace {

using namespace vorsa;
namespace ref = vorsa::reference;

std::uint64_t mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

class ConcurrentEvaluation : public test::ModuleTest {};

TEST_P(ConcurrentEvaluation, SharedBlockManyThreadsSameBits) {
  const host::RecordingPaused quiet;  // a recorded call per evaluation would grow the record without bound
  const ref::Component& component = *ref::find_component(known().name);
  host::ParameterSet parameters = tank_parameters(0.37, 9.80665, 2.5);
  host::Instance shared(declaration(), parameters);
  ASSERT_NE(shared.block(), nullptr);
  const std::vector<double> block(shared.block(), shared.block() + known().parameter_names.size());

  std::vector<qel_callback_fn*> table;
  for (const auto& info : ref::callbacks()) table.push_back(declaration().callback_at(info.equation, info.slot, info.param));

  constexpr int evaluators = 4, builders = 2, rounds = 1500;
  std::atomic<int> mismatches{0}, bad_blocks{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < evaluators; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::uint64_t state = 0x1234u + static_cast<std::uint64_t>(t);
      ref::Inputs in;
      in.block = block;
      in.x.resize(static_cast<std::size_t>(known().variable_count));
      for (int r = 0; r < rounds; ++r) {
        for (auto& v : in.x) v = std::bit_cast<double>(mix(state));
        in.x[static_cast<std::size_t>(known().flow)] = static_cast<double>(static_cast<std::int64_t>(mix(state) % 2001) - 1000) / 7.0;
        in.mode = static_cast<std::int32_t>(mix(state) % 3);
        const std::int32_t integers[1] = {in.mode};
        for (std::size_t k = 0; k < table.size(); ++k) {
          const ref::Output expected = ref::evaluate(component, ref::callbacks()[k].name, in);
          unsigned char out[128];
          shared.call(table[k], in.x, integers, out);
          const auto actual = ref::decode(expected.kind, out, expected.values.size());
          for (std::size_t i = 0; i < actual.size(); ++i)
            if (!ref::same_value(expected.kind, expected.values[i], actual[i])) ++mismatches;
        }
      }
    });
  for (int t = 0; t < builders; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      host::ParameterSet own = tank_parameters(1.0 + t, 0.5);
      for (int r = 0; r < 100; ++r) {
        host::Instance instance(declaration(), own);
        if (!instance.block() || test::bits(instance.block()[known().opening_area]) != test::bits(1.0 + t)) ++bad_blocks;
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(bad_blocks.load(), 0);
  // The shared block is as the setup left it.
  for (std::size_t i = 0; i < block.size(); ++i) EXPECT_EQ(test::bits(shared.block()[i]), test::bits(block[i]));
}

INSTANTIATE_TEST_SUITE_P(Modules, ConcurrentEvaluation, testing::ValuesIn(test::known_modules()), test::module_name);

}  // namespace
