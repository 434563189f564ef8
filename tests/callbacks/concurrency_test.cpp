// Callbacks are reentrant: many threads evaluating every callback at once,
// on one shared block and on blocks of their own, each on its own buffers,
// get the same bits as one thread alone.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "module_table.h"

namespace vorsa::test {
namespace {

using ConcurrencyTest = ModuleTest;

struct Point {
  std::vector<double> variables;
  std::int32_t mode;
};

// Every callback the module registered, in declaration order.
std::vector<qel_callback_fn*> all_callbacks(const host::Declaration& d) {
  std::vector<qel_callback_fn*> out;
  for (const auto& e : d.equations) {
    for (const auto& m : e.methods) out.push_back(m.callback);
    for (const auto& m : e.param_methods) out.push_back(m.callback);
  }
  for (const auto& s : d.group_slots) out.push_back(s.callback);
  return out;
}

std::vector<unsigned char> evaluate(const host::Instance& instance, const std::vector<qel_callback_fn*>& callbacks,
                                    const std::vector<Point>& points) {
  std::vector<unsigned char> all;
  unsigned char buffer[128];
  for (const auto& p : points)
    for (auto* cb : callbacks) {
      std::fill(std::begin(buffer), std::end(buffer), 0xA5);
      const std::int32_t ints[1] = {p.mode};
      instance.call(cb, p.variables, ints, buffer);
      all.insert(all.end(), std::begin(buffer), std::end(buffer));
    }
  return all;
}

TEST_P(ConcurrencyTest, ThreadsGetTheBitsOfOneThread) {
  std::mt19937_64 random(20261218);
  std::vector<Point> points;
  for (int i = 0; i < 200; ++i) {
    Point p{tank_variables(std::bit_cast<double>(random()), std::ldexp(static_cast<double>(random() % 100000), -7)),
            static_cast<std::int32_t>(random())};
    points.push_back(std::move(p));
  }
  const auto parameters = tank_parameters(0.3, 9.81, 2.0);
  const auto callbacks = all_callbacks(declaration());
  const host::Instance shared(declaration(), parameters);
  const auto reference = evaluate(shared, callbacks, points);

  constexpr int threads = 8;
  std::vector<std::vector<unsigned char>> on_shared(threads), on_own(threads);
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const host::Instance own(declaration(), parameters);
        for (int round = 0; round < 5; ++round) {
          on_shared[static_cast<std::size_t>(t)] = evaluate(shared, callbacks, points);
          on_own[static_cast<std::size_t>(t)] = evaluate(own, callbacks, points);
        }
      });
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(on_shared[static_cast<std::size_t>(t)], reference) << "thread " << t << " on the shared block";
    EXPECT_EQ(on_own[static_cast<std::size_t>(t)], reference) << "thread " << t << " on its own block";
  }
  EXPECT_EQ(host::host().counters().live_blocks, 1u) << "each thread's block was released";
}

INSTANTIATE_TEST_SUITE_P(Modules, ConcurrencyTest, testing::ValuesIn(known_modules()), module_name);

}  // namespace
}  // namespace vorsa::test
