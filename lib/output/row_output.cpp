#include "row_output.h"

#include <fmt/format.h>
#include <plplot.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace vorsa::output {

using tank::Sample;

namespace {

constexpr std::size_t csv_block = 64 * 1024;
constexpr std::size_t csv_row_max = 3 * 32;  // three numbers of at most 24 characters, commas, newline

// to_chars' shortest form that reads back to the same double, fixed or
// exponent notation, whichever is shorter.
char* put_number(char* p, char* end, double v) { return std::to_chars(p, end, v).ptr; }

}  // namespace

std::string csv_number(double value) {
  char text[32];
  return std::string(text, put_number(text, text + sizeof text, value));
}

CsvWriter::CsvWriter(std::ostream& out) : out_(out), buffer_(csv_block + csv_row_max) {
  static constexpr char header[] = "time,level,flow\n";
  std::memcpy(buffer_.data(), header, sizeof header - 1);
  used_ = sizeof header - 1;
}

void CsvWriter::row(const Sample& s) {
  char* p = buffer_.data() + used_;
  char* const end = buffer_.data() + buffer_.size();
  p = put_number(p, end, s.time);
  *p++ = ',';
  p = put_number(p, end, s.level);
  *p++ = ',';
  p = put_number(p, end, s.flow);
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - buffer_.data());
  if (used_ >= csv_block) flush_buffer();
}

void CsvWriter::flush_buffer() {
  out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
  if (!out_) throw std::runtime_error("cannot write the rows");
  used_ = 0;
}

void CsvWriter::finish() {
  flush_buffer();
  out_.flush();
  if (!out_) throw std::runtime_error("cannot write the rows");
}

void write_csv(std::ostream& out, std::span<const Sample> samples) {
  CsvWriter w(out);
  for (const auto& s : samples) w.row(s);
  w.finish();
}

// ---- the plot -------------------------------------------------------------

PlotReducer::PlotReducer(double begin, double width, std::size_t buckets)
    : begin_(begin),
      width_(width > 0.0 && std::isfinite(width) ? width : 1.0),
      buckets_(std::max<std::size_t>(buckets, 2)) {}

void PlotReducer::merge(Bucket& into, const Bucket& from) {
  if (!from.used) return;
  if (!into.used) {
    into = from;
    return;
  }
  into.last = from.last;
  if (from.level_min.level < into.level_min.level) into.level_min = from.level_min;
  if (from.level_max.level > into.level_max.level) into.level_max = from.level_max;
  if (from.flow_min.flow < into.flow_min.flow) into.flow_min = from.flow_min;
  if (from.flow_max.flow > into.flow_max.flow) into.flow_max = from.flow_max;
}

void PlotReducer::add(const Sample& s) {
  const std::size_t n = buckets_.size();
  double x = std::fmax((s.time - begin_) / width_, 0.0);
  while (!(x < static_cast<double>(n))) {  // twice as wide: bucket k takes 2k and 2k + 1
    for (std::size_t k = 0; k < n / 2; ++k) {
      Bucket b = buckets_[2 * k];
      merge(b, buckets_[2 * k + 1]);
      buckets_[k] = b;
    }
    std::fill(buckets_.begin() + static_cast<std::ptrdiff_t>(n / 2), buckets_.end(), Bucket{});
    width_ *= 2.0;
    x /= 2.0;
    if (!std::isfinite(x)) x = 0.0;
  }
  merge(buckets_[static_cast<std::size_t>(x)], Bucket{true, s, s, s, s, s, s});
}

PlotReducer::Curve PlotReducer::curve(bool level) const {
  Curve c;
  for (const auto& b : buckets_) {
    if (!b.used) continue;
    Sample points[4] = {b.first, level ? b.level_min : b.flow_min, level ? b.level_max : b.flow_max, b.last};
    std::sort(std::begin(points), std::end(points), [](const Sample& a, const Sample& z) { return a.time < z.time; });
    for (const auto& p : points) {
      if (!c.time.empty() && c.time.back() == p.time) continue;
      c.time.push_back(p.time);
      c.value.push_back(level ? p.level : p.flow);
    }
  }
  return c;
}

PlotReducer::Curve PlotReducer::level() const { return curve(true); }
PlotReducer::Curve PlotReducer::flow() const { return curve(false); }

namespace {

// The picture's size in pixels.
constexpr int plot_width = 900, plot_height = 700;
// The time axis's label, in character heights below the lower panel, and
// that panel's lower edge as a fraction of the picture, room for the label.
constexpr PLFLT time_label_distance = 4.0, lower_panel_bottom = 0.13;
// More than the drivers PLplot is built with.
constexpr std::size_t device_list_room = 128;

bool device_available(const char* device) {
  // plgDevs fills arrays the caller provides; count is their size on entry.
  std::vector<const char*> menu_storage(device_list_room, nullptr), name_storage(device_list_room, nullptr);
  const char** menus = menu_storage.data();
  const char** names = name_storage.data();
  int count = static_cast<int>(name_storage.size());
  plgDevs(&menus, &names, &count);
  for (int i = 0; i < count; ++i)
    if (names[i] && std::strcmp(names[i], device) == 0) return true;
  return false;
}

// A range with a margin, never empty.
std::pair<double, double> padded(double lo, double hi) {
  if (!(hi > lo)) {
    const double pad = lo == 0.0 ? 1.0 : std::fabs(lo) * 0.1;
    return {lo - pad, hi + pad};
  }
  const double pad = 0.05 * (hi - lo);
  return {lo - pad, hi + pad};
}

// The power of 1000 that brings the largest magnitude in [lo, hi] to 1 ... 1000.
int thousands(double lo, double hi) {
  const double m = std::fmax(std::fabs(lo), std::fabs(hi));
  if (!(m > 0.0) || !std::isfinite(m)) return 0;
  return static_cast<int>(std::floor(std::log10(m) / 3.0)) * 3;
}

// "level (m)", "flow (10⁻⁶ m³/s)", the power in PLplot's superscript escape.
std::string axis_label(const char* quantity, const char* unit, int exponent) {
  if (exponent == 0) return fmt::format("{} ({})", quantity, unit);
  return fmt::format("{} (10#u{}#d {})", quantity, exponent, unit);
}

struct Axis {
  double lo, hi;
  int exponent;
};

Axis axis_for(double lo, double hi) {
  auto [a, b] = padded(lo, hi);
  const int e = thousands(a, b);
  const double s = std::pow(10.0, -e);
  return {a * s, b * s, e};
}

std::vector<double> scaled(const std::vector<double>& v, int exponent) {
  const double s = std::pow(10.0, -exponent);
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * s;
  return out;
}

void panel(const PlotReducer::Curve& c, const Axis& x, const char* quantity, const char* unit, bool time_label,
           PLFLT vp_bottom, PLFLT vp_top, int colour) {
  auto [lo, hi] = std::minmax_element(c.value.begin(), c.value.end());
  const Axis y = axis_for(std::min(*lo, 0.0), *hi);
  plvpor(0.16, 0.96, vp_bottom, vp_top);
  plwind(x.lo, x.hi, y.lo, y.hi);
  plwidth(0.5);
  plcol0(15);
  plbox("g", 0.0, 0, "g", 0.0, 0);  // the grid, light, under the axes
  plcol0(1);
  plwidth(1.0);
  plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
  plmtex("l", 6.0, 0.5, 0.5, axis_label(quantity, unit, y.exponent).c_str());
  // Below the tick labels by more than a superscript's rise, so that the
  // power of ten in "time (10⁻⁹ s)" stays clear of them.
  if (time_label) plmtex("b", time_label_distance, 0.5, 0.5, axis_label("time", "s", x.exponent).c_str());
  plcol0(colour);
  plwidth(2.5);
  auto t = scaled(c.time, x.exponent), v = scaled(c.value, y.exponent);
  if (t.size() == 1) {  // a single instant: a short flat line
    t.push_back(t.front() + (x.hi - x.lo) * 0.01);
    v.push_back(v.front());
  }
  plline(static_cast<PLINT>(t.size()), t.data(), v.data());
}

// PLplot writes through this stream, which passes each block on to the
// caller's std::ostream and remembers a failure.
struct Forward {
  std::ostream* out;
  bool failed = false;
  bool closed = false;
};

ssize_t forward_write(void* cookie, const char* data, std::size_t size) {
  auto& f = *static_cast<Forward*>(cookie);
  f.out->write(data, static_cast<std::streamsize>(size));
  if (!*f.out) {
    f.failed = true;
    return 0;
  }
  return static_cast<ssize_t>(size);
}

int forward_close(void* cookie) {
  static_cast<Forward*>(cookie)->closed = true;
  return 0;
}

struct PlotDevice {
  PlotFormat format;
  const char* suffix;   // lower case, with the dot
  const char* device;   // PLplot's name
  const char* package;  // the Debian package with the device
};
constexpr std::array<PlotDevice, 2> plot_devices{{
    {PlotFormat::svg, ".svg", "svg", "libplplot17"},
    {PlotFormat::png, ".png", "pngcairo", "plplot-driver-cairo"},
}};

const PlotDevice& device_of(PlotFormat format) {
  return *std::find_if(plot_devices.begin(), plot_devices.end(),
                       [&](const PlotDevice& d) { return d.format == format; });
}

}  // namespace

PlotFormat plot_format(const std::string& path) {
  std::string suffix = std::filesystem::path(path).extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const PlotDevice* d = suffix.empty() ? &device_of(PlotFormat::svg) : nullptr;
  for (const auto& known : plot_devices)
    if (suffix == known.suffix) d = &known;
  if (!d)
    throw std::invalid_argument(
        fmt::format("a plot is written as SVG (.svg, or a name without a suffix) or PNG (.png), not as '{}'", suffix));
  if (!device_available(d->device))
    throw std::invalid_argument(fmt::format("PLplot has no {} device on this machine to write {} (Debian's {})",
                                            d->device, d->suffix, d->package));
  return d->format;
}

void write_plot(std::ostream& out, const PlotReducer& curves, const PlotLabels& labels, PlotFormat format) {
  const auto level = curves.level(), flow = curves.flow();
  const PlotDevice& device = device_of(format);
  if (level.time.empty()) throw std::runtime_error("nothing to plot");
  if (!device_available(device.device))
    throw std::runtime_error(fmt::format("PLplot has no {} device on this machine", device.device));

  Forward forward{&out};
  cookie_io_functions_t io{nullptr, forward_write, nullptr, forward_close};
  std::FILE* file = fopencookie(&forward, "w", io);
  if (!file) throw std::runtime_error("cannot open a stream for the plot");

  const auto [t_lo, t_hi] = std::minmax_element(level.time.begin(), level.time.end());
  Axis x{*t_lo, *t_hi > *t_lo ? *t_hi : *t_lo + 1.0, 0};
  x.exponent = thousands(x.lo, x.hi);
  x.lo *= std::pow(10.0, -x.exponent);
  x.hi *= std::pow(10.0, -x.exponent);

  plsdev(device.device);
  plsfile(file);
  plspage(0.0, 0.0, plot_width, plot_height, 0, 0);
  plscolbg(255, 255, 255);
  plscol0(1, 0, 0, 0);       // axes and labels: black
  plscol0(2, 31, 119, 180);  // level: blue
  plscol0(3, 214, 39, 40);   // flow: red
  plscol0(15, 200, 200, 200);
  plinit();
  pladv(0);
  plschr(0.0, 1.0);
  plsyax(5, 0);  // scaled values need no more than a few digits
  plsxax(5, 0);
  panel(level, x, "level", "m", false, 0.56, 0.88, 2);
  plcol0(1);
  plmtex("t", 3.2, 0.5, 0.5, labels.title.c_str());
  plmtex("t", 1.5, 0.5, 0.5, labels.subtitle.c_str());
  panel(flow, x, "flow", "m³/s", true, lower_panel_bottom, 0.42, 3);
  plend();
  if (!forward.closed) std::fclose(file);
  out.flush();
  if (forward.failed || !out) throw std::runtime_error("cannot write the plot");
}

}  // namespace vorsa::output
