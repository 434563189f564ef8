#include "progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "contained.h"

namespace vorsa::cli {

namespace {

constexpr std::string_view erase_sequence = "\r\x1b[K";  // to the line's start, and clear to its end
constexpr std::size_t bar_cells = 20;

// Counts as whole numbers, times and rates with three digits.
std::string amount(double v) {
  if (v >= 1000 || v == std::floor(v)) return fmt::format("{:.0f}", v);
  return fmt::format("{:.3g}", v);
}

// "0:04", "1:02:03"; "--:--" when there is no estimate.
std::string clock_time(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e7) return "--:--";
  const auto s = static_cast<long long>(std::ceil(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

bool stdout_is_stderrs_terminal() {
  struct stat out {
  }, err{};
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

void add_progress_flag(CLI::App* app, bool& off) {
  app->add_flag("--no-progress", off,
                "show no progress line (otherwise shown on stderr while it is a terminal: done, rate, time left)");
}

Progress::Progress(Style style, bool wanted)
    : style_(std::move(style)), start_(std::chrono::steady_clock::now()), drawn_(start_) {
  if (wanted && ::isatty(STDERR_FILENO) == 1) line_.emplace(STDERR_FILENO, erase_sequence);
}

std::string Progress::line(const Style& style, double done, double total, std::chrono::duration<double> elapsed,
                           std::size_t width) {
  const double fraction = total > 0 ? std::clamp(done / total, 0.0, 1.0) : 0.0;
  const double rate = elapsed.count() > 0 ? done / elapsed.count() : 0.0;
  const std::string figures =
      fmt::format("{:>3}%  {}/{} {}  {} {}/s  {} left", static_cast<int>(std::floor(fraction * 100)),
                  amount(style.whole ? std::floor(done) : done), amount(total), style.unit, amount(rate), style.unit,
                  clock_time(rate > 0 ? (total - done) / rate : -1));
  // The bar takes what is left of the width, up to bar_cells, and is left
  // out below 5 cells; the line is cut short past the width, never reaching
  // the last column (a terminal wraps there).
  const std::size_t rest = style.label.size() + 4 + figures.size();
  const std::size_t cells = width > rest + 1 ? std::min(bar_cells, width - 1 - rest) : 0;
  std::string text = style.label + "  " + figures;
  if (cells >= 5) {
    const auto filled = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(cells)));
    text =
        fmt::format("{} [{}{}] {}", style.label, std::string(filled, '#'), std::string(cells - filled, ' '), figures);
  }
  if (width > 0 && text.size() >= width) text.resize(width - 1);
  return text;
}

void Progress::update(double done, double total) {
  if (!line_ || !(total > 0) || !std::isfinite(total)) return;
  done_ = std::clamp(done, 0.0, total);
  total_ = total;
  if (std::chrono::steady_clock::now() - drawn_ >= contain::progress_period) draw();
}

void Progress::draw() {
  const auto now = std::chrono::steady_clock::now();
  drawn_ = now;
  const std::string text = std::string(erase_sequence) + line(style_, done_, total_, now - start_, terminal_width());
  // What the command wrote before goes first; the line is marked shown
  // before it is written, so a signal in between still erases it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stderr);
  line_->mark_shown();
  if (!contain::write_all(STDERR_FILENO, text.data(), text.size())) {
    line_->erase();
    line_.reset();  // a terminal that takes no more: no more progress
  }
}

void Progress::clear() {
  if (line_ && !line_->erase()) line_.reset();
}

void Progress::finish() {
  clear();
  line_.reset();
}

}  // namespace vorsa::cli
