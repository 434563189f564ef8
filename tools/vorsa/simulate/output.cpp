#include "output.h"

#include <fmt/format.h>
#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vorsa::sim {

std::string csv_number(double value) { return fmt::format("{:.17g}", value); }

void write_csv(std::ostream& out, std::span<const Sample> samples) {
  out << "time,level,flow\n";
  for (const auto& s : samples) out << csv_number(s.time) << ',' << csv_number(s.level) << ',' << csv_number(s.flow) << '\n';
}

namespace {

bool svg_device_available() {
  // plgDevs fills arrays the caller provides; count is their size on entry.
  std::vector<const char*> menu_storage(128, nullptr), name_storage(128, nullptr);
  const char** menus = menu_storage.data();
  const char** names = name_storage.data();
  int count = static_cast<int>(name_storage.size());
  plgDevs(&menus, &names, &count);
  for (int i = 0; i < count; ++i)
    if (names[i] && std::strcmp(names[i], "svg") == 0) return true;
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

void panel(const std::vector<double>& t, const std::vector<double>& v, double ymin_floor, const char* ylabel,
           const char* title, const char* xlabel, PLFLT vp_bottom, PLFLT vp_top, int colour) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  auto [ylo, yhi] = padded(std::min(*lo, ymin_floor), *hi);
  plvpor(0.14, 0.96, vp_bottom, vp_top);
  plwind(t.front(), t.back(), ylo, yhi);
  plwidth(0.5);
  plcol0(15);
  plbox("g", 0.0, 0, "g", 0.0, 0);  // the grid, light, under the axes
  plcol0(1);
  plwidth(1.0);
  plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
  plmtex("l", 5.0, 0.5, 0.5, ylabel);
  if (title) plmtex("t", 1.5, 0.5, 0.5, title);
  if (xlabel) plmtex("b", 3.2, 0.5, 0.5, xlabel);
  plcol0(colour);
  plwidth(2.5);
  plline(static_cast<PLINT>(t.size()), t.data(), v.data());
}

}  // namespace

void write_plot(const std::filesystem::path& path, std::span<const Sample> samples, const std::string& title) {
  if (samples.empty()) throw std::runtime_error("nothing to plot");
  // PLplot ends the process when it cannot open its output or find its
  // device, so both are checked here first.
  {
    std::ofstream probe(path);
    if (!probe) throw std::runtime_error(fmt::format("cannot write the plot file '{}'", path.string()));
  }
  if (!svg_device_available()) throw std::runtime_error("PLplot has no svg device on this machine");

  std::vector<double> t, level, flow;
  for (const auto& s : samples) {
    t.push_back(s.time);
    level.push_back(s.level);
    flow.push_back(s.flow);
  }
  if (t.size() == 1) {  // a single instant: draw it as a short flat line
    t.push_back(t.front() + 1.0);
    level.push_back(level.front());
    flow.push_back(flow.front());
  }

  plsdev("svg");
  plsfnam(path.c_str());
  plspage(0.0, 0.0, 900, 700, 0, 0);
  plscolbg(255, 255, 255);
  plscol0(1, 0, 0, 0);        // axes and labels: black
  plscol0(2, 31, 119, 180);   // level: blue
  plscol0(3, 214, 39, 40);    // flow: red
  plscol0(15, 200, 200, 200);
  plinit();
  pladv(0);
  plschr(0.0, 1.1);
  plsyax(6, 0);  // plain tick labels down to 1e-5 or so, no separate exponent
  panel(t, level, 0.0, "level", title.c_str(), nullptr, 0.58, 0.92, 2);
  panel(t, flow, 0.0, "flow", nullptr, "time", 0.12, 0.46, 3);
  plend();
}

}  // namespace vorsa::sim
