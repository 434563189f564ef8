// The constant outputs of a tank component, computed at compile time from its
// layout: the three index lists and the two coefficient rows.
#pragma once

#include "component_config.h"
#include "tank_layout.h"

namespace tank_model {

inline constexpr const tank_layout& layout = component::layout;
inline constexpr int variable_count = layout.variable_count;

template <int N>
struct index_list {
  int32_t entries[N + 1];
};

template <int N>
constexpr index_list<N> make_index_list(const linear_equation& equation) {
  index_list<N> list{};
  for (int i = 0; i < N; ++i) list.entries[i] = equation.terms[i].variable;
  list.entries[N] = -1;
  return list;
}

struct coefficient_row {
  double entries[variable_count];
};

constexpr coefficient_row make_row(const linear_equation& equation) {
  coefficient_row row{};  // +0.0, all bits zero, everywhere else
  for (int i = 0; i < equation.term_count; ++i) row.entries[equation.terms[i].variable] = equation.terms[i].coefficient;
  return row;
}

inline constexpr index_list<2> eqn0_indices = {{layout.level, layout.flow, -1}};
inline constexpr auto eqn1_indices = make_index_list<layout.eqn1.term_count>(layout.eqn1);
inline constexpr auto eqn2_indices = make_index_list<layout.eqn2.term_count>(layout.eqn2);
inline constexpr coefficient_row eqn1_coefficients = make_row(layout.eqn1);
inline constexpr coefficient_row eqn2_coefficients = make_row(layout.eqn2);

constexpr bool terms_are_valid(const linear_equation& equation) {
  if (equation.term_count < 1 || equation.term_count > max_linear_terms) return false;
  for (int i = 0; i < equation.term_count; ++i) {
    const int v = equation.terms[i].variable;
    if (v < 0 || v >= variable_count) return false;
    for (int j = 0; j < i; ++j)
      if (equation.terms[j].variable == v) return false;
  }
  return true;
}

static_assert(terms_are_valid(layout.eqn1) && terms_are_valid(layout.eqn2));
static_assert(layout.level >= 0 && layout.level < variable_count);
static_assert(layout.flow >= 0 && layout.flow < variable_count && layout.flow != layout.level);
static_assert(sizeof(coefficient_row) == 8 * variable_count);

}  // namespace tank_model
