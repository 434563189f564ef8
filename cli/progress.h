// The progress line of the long commands (simulate, check, compare): on
// stderr, only when stderr is a terminal and --no-progress is not given,
// redrawn in place at most every contain::progress_period, with the rate
// and an estimate of the time left. The numbers come from lib/ (the
// runners' progress callbacks); this is only their rendering.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "contain.h"

namespace vorsa::cli {

// --no-progress on `app`.
void add_progress_flag(CLI::App* app, bool& off);

// Stdout and stderr are one terminal: where a command streams its output to
// stdout as the module makes it (simulate -o -), a line drawn between the
// rows would only break them, so none is drawn.
bool stdout_is_stderrs_terminal();

// One line "LABEL [#####     ]  45%  450/1000 UNIT  120 UNIT/s  0:04 left",
// erased (never left on the terminal) when the command is done, before any
// message of the command's (clear()), and when the process ends by SIGINT,
// SIGTERM or SIGHUP (contain::TransientLine). Does nothing at all when not
// shown.
class Progress {
 public:
  struct Style {
    std::string label;  // "check"
    std::string unit;   // "checks"
    bool whole = true;  // the count done shown as a whole number (a check half done is not done)
  };
  // Shown when `wanted` and stderr is a terminal.
  Progress(Style style, bool wanted);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of `total` (clamped to 0..total); redraws when the last drawing
  // is old enough.
  void update(double done, double total);
  // Erases the line, to write something else; the next update draws it
  // again.
  void clear();
  // Erases the line for good.
  void finish();

  // What the line says for `done` of `total` after `elapsed`, at most
  // `width` columns: the rendering alone.
  static std::string line(const Style& style, double done, double total, std::chrono::duration<double> elapsed,
                          std::size_t width);

 private:
  void draw();
  Style style_;
  std::optional<contain::TransientLine> line_;
  std::chrono::steady_clock::time_point start_, drawn_;
  double done_ = 0.0, total_ = 0.0;
};

}  // namespace vorsa::cli
