// Writing a simulation: the CSV table and the plot (SVG or PNG), each to a
// stream the caller opens (and renames into place), every write checked.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "integrate.h"

namespace vorsa::output {

// One number as the CSV writes it: the shortest decimal form that reads back
// to the same double (std::to_chars, fixed or exponent notation, whichever
// is shorter): "0.1", "1", "0.000651454", "1e-30".
std::string csv_number(double value);

// "time,level,flow" and one line per row, written as the rows come, in
// blocks of about 64 KiB. Throws std::runtime_error when a write fails.
class CsvWriter {
 public:
  explicit CsvWriter(std::ostream& out);
  void row(const tank::Sample& s);
  // Writes what is buffered and flushes; throws when that fails.
  void finish();

 private:
  void flush_buffer();
  std::ostream& out_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

void write_csv(std::ostream& out, std::span<const tank::Sample> samples);

// Each curve reduced for a picture: time cut into at most `buckets` equal
// parts from `begin`, and of the rows in each part the first, the last and
// those with the smallest and largest level and flow kept. The parts start
// `width` wide and double (merging neighbours, which keeps the same four
// rows exactly) whenever a row lies beyond the last, so a run that ends
// early still spans at least half of them. A curve has at most 4·buckets
// points, whatever the row count, and keeps its extremes.
class PlotReducer {
 public:
  PlotReducer(double begin, double width, std::size_t buckets = 1000);
  void add(const tank::Sample& s);
  struct Curve {
    std::vector<double> time, value;
  };
  Curve level() const;
  Curve flow() const;

 private:
  struct Bucket {
    bool used = false;
    tank::Sample first, last, level_min, level_max, flow_min, flow_max;
  };
  static void merge(Bucket& into, const Bucket& from);
  Curve curve(bool level) const;
  double begin_, width_;
  std::vector<Bucket> buckets_;
};

struct PlotLabels {
  std::string title;     // the component, its parameters
  std::string subtitle;  // the inflows and the initial level
};

// What a plot is written as: SVG by PLplot's svg device, PNG by its
// pngcairo device (Debian's plplot-driver-cairo).
enum class PlotFormat { svg, png };

// The format a plot file's name asks for: PNG for a name ending in ".png",
// SVG for ".svg" or a name without a suffix (a device such as /dev/stdout).
// Throws std::invalid_argument, with the sentence that refuses it, for any
// other suffix and for a format whose PLplot device this machine lacks.
PlotFormat plot_format(const std::string& path);

// Level (m) and flow (m³/s) against time (s), one panel each, in `format`,
// written to `out`. Each axis is scaled by a power of 1000 named in its
// label, so that tick labels have at most a few digits at any magnitude.
// Throws std::runtime_error when the device is missing or a write fails.
void write_plot(std::ostream& out, const PlotReducer& curves, const PlotLabels& labels,
                PlotFormat format = PlotFormat::svg);

}  // namespace vorsa::output
