// The layout of one tank component: where its equations find the level, the
// flow and the three parameters they read, and which variables its two linear
// equations combine with which coefficients. The arithmetic in
// tank_callbacks.cpp is written once against this description.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr int max_linear_terms = 3;

struct linear_term {
  int32_t variable;
  double coefficient;
};

// The variables of a linear equation in index-list order, each with its
// coefficient in the row.
struct linear_equation {
  linear_term terms[max_linear_terms];
  int term_count;
};

struct tank_layout {
  int variable_count;  // length of a coefficient row
  int level;           // variable read as the level by equation 0
  int flow;            // variable read as the flow through the opening
  int opening_area;    // block positions of the parameters read
  int tank_area;
  int gravity;
  linear_equation eqn1;
  linear_equation eqn2;
};
