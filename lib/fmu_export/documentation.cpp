/*
 * Makes the two pieces of an FMU's documentation: an HTML page and a picture of the tank draining.
 * The page is one string built section by section from the model, with its texts escaped as they
 * go in. The picture is computed from the closed formula for a tank without inflow, drawn by
 * PLplot into a pixel buffer and packed as a PNG with zlib. The page links to the picture as
 * ../model.png and to the licences by relative path, so the files have to be placed to match.
 */
#include "documentation.h"

#include <fmt/format.h>
#include <plplot.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorsa::fmu_export {

namespace {

// Each character is looked at once, so the ampersands of the replacements are not escaped again.
// Quotes are covered because the result also goes inside attributes.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  return out;
}

// fmt's plain {} gives the shortest decimal that reads back as the same double, so 0.1 stays 0.1.
std::string number(double value) { return fmt::format("{}", value); }

}  // namespace

std::string documentation_html(const fmu_model::FmuModel& d, const std::vector<std::string>& licences) {
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{0}</title>\n</head>\n<body>\n"
      "<h1>{0}</h1>\n<p>A liquid tank: the module <code>{1}</code> computes the flow out through its opening, and "
      "the FMU integrates the level.</p>\n"
      "<h2>Equations</h2>\n<p><code>A &middot; der(level) = inflow1 + &hellip; + inflowN &minus; q(level)</code>, "
      "the level never below 0: when the tank runs empty the level is put at 0 (an event).</p>\n"
      "<p><code>q(level)</code> is the flow the module computes. Through an ideal opening of area "
      "<code>a</code> it is <code>a &middot; &radic;(2 &middot; g &middot; level)</code>, and a tank without "
      "inflow empties in <code>(A / a) &middot; &radic;(2 &middot; level0 / g)</code>.</p>\n"
      "<p><img src=\"../model.png\" alt=\"the level over time as the tank drains\"></p>\n",
      escaped(d.component), escaped(d.module_file));
  if (d.contained)
    page += fmt::format(
        "<h2>Containment</h2>\n<p>The module runs in a child process of the importer "
        "(<code>binaries/&hellip;/vorsa_fmu_child</code>), not in the importer's own, and every call into it may "
        "take at most {} s. A module that crashes, hangs past that limit or ends its process makes the FMI call "
        "return an error, logged (<code>logStatusError</code>) with what the module was doing and how it failed; "
        "the importer goes on, and the instance can be reset (which starts a new child) or freed (which ends "
        "it).</p>\n",
        number(static_cast<double>(d.call_time_limit_ms) / 1000.0));
  page += "<h2>Variables</h2>\n<table>\n<tr><th>name</th><th>unit</th><th>description</th></tr>\n";
  for (const auto& v : fmu_model::variables(d))
    page += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td></tr>\n", escaped(v.name), escaped(v.unit),
                        escaped(v.description));
  page +=
      "</table>\n<h2>Parameters and start values</h2>\n<table>\n"
      "<tr><th>name</th><th>start</th><th>unit</th><th>description</th></tr>\n";
  page += fmt::format("<tr><td><code>level</code></td><td>{}</td><td>m</td><td>the level at the start</td></tr>\n",
                      number(d.level0));
  // The names count from 1 while the vector counts from 0: inflows[0] is shown as inflow1, as in
  // the equation above.
  for (std::size_t i = 0; i < d.inflows.size(); ++i)
    page += fmt::format("<tr><td><code>inflow{}</code></td><td>{}</td><td>m3/s</td><td>an inflow</td></tr>\n", i + 1,
                        number(d.inflows[i]));
  for (const auto& p : d.parameters)
    page += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td></tr>\n", escaped(p.name),
                        number(p.start), escaped(p.unit), escaped(p.description));
  page += "</table>\n<h2>Licences of the bundled libraries</h2>\n<ul>\n";
  for (const auto& l : licences) {
    // The link keeps the whole file name and the label drops the last extension: "zlib.txt" is
    // shown as "zlib". Without a dot, rfind gives npos and substr keeps the full name.
    const auto dot = l.rfind('.');
    page += fmt::format("<li><a href=\"licences/{0}\">{1}</a></li>\n", escaped(l), escaped(l.substr(0, dot)));
  }
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

namespace {

// The drawing and the encoder share this size; the pixel buffer must hold 320 * 240 * 3 = 230400
// bytes.
constexpr int width = 320, height = 240;

// A PNG chunk is length, type, data and checksum. The length counts the data alone, while the
// checksum covers type and data, hence the joined body. Both numbers are big-endian.
void chunk(std::string& png, const char type[4], const std::string& data) {
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((length >> shift) & 0xff);
  std::string body(type, 4);
  body += data;
  png += body;
  const auto crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((crc >> shift) & 0xff);
}

std::string big_endian(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

// RGB rows, 8 bits a sample, as a PNG file.
std::string encode_png(const std::vector<unsigned char>& rgb) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * 3 * width, 3 * width);
  }
  // compressBound gives the worst case. compress2 then sets size to what it really used, and the
  // resize below cuts off the rest.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("cannot compress the picture of the drain");
  deflated.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The explicit length 5 keeps the zero bytes, at which a plain C string would end. With the two
  // sizes the header data is 4 + 4 + 5 = 13 bytes.
  chunk(png, "IHDR", big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5));
  chunk(png, "IDAT", deflated);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

std::string drain_png(const DrainFigures& f) {
  // A zero, negative or NaN figure fails these comparisons, and the curve falls back to level 1
  // and time 1, which avoids dividing by zero.
  const bool known = f.level0 > 0.0 && f.tank_area > 0.0 && f.opening_area > 0.0 && f.gravity > 0.0;
  const double level0 = known ? f.level0 : 1.0;
  // Without inflow: sqrt(h) falls linearly, reaching 0 at t_empty.
  const double t_empty = known ? f.tank_area / f.opening_area * std::sqrt(2.0 * level0 / f.gravity) : 1.0;
  // The extra fifth shows the empty tank as a flat line at 0.
  const double t_end = 1.2 * t_empty;
  constexpr int n = 200;
  std::vector<PLFLT> t(n + 1), h(n + 1);
  for (int i = 0; i <= n; ++i) {
    t[i] = t_end * i / n;
    // Without the clamp the square would rise again after the tank is empty: at 1.2 * t_empty the
    // root would be -0.2 and the level 0.04 * level0.
    const double root = std::max(0.0, 1.0 - t[i] / t_empty);
    h[i] = level0 * root * root;
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3, 255);
  // The device, its memory and the background colour must be set before plinit. PLplot draws
  // straight into rgb, which therefore stays in place until plend.
  plsdev("mem");
  plsmem(width, height, rgb.data());
  plscolbg(255, 255, 255);
  plinit();
  pladv(0);
  plvpor(0.16, 0.95, 0.16, 0.9);
  plwind(0.0, t_end, 0.0, level0 * 1.05);
  plcol0(15);
  plscol0(15, 0, 0, 0);
  plcol0(15);
  plschr(0.0, 0.8);
  plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
  pllab("time / s", "level / m", "the tank drains");
  plscol0(9, 30, 90, 200);
  plcol0(9);
  plwidth(2.0);
  plline(n + 1, t.data(), h.data());
  plend();
  return encode_png(rgb);
}

}  // namespace vorsa::fmu_export
