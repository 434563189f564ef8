// Writing a simulation: the CSV table and the SVG plot.
#pragma once

#include <filesystem>
#include <ostream>
#include <span>
#include <string>

#include "integrate.h"

namespace vorsa::sim {

// "time,level,flow" and one line per sample, every number with 17
// significant digits ("%.17g"), which reads back to the same double.
void write_csv(std::ostream& out, std::span<const Sample> samples);

// One number as the CSV writes it.
std::string csv_number(double value);

// Level and flow against time, one panel each, as SVG through PLplot's svg
// device. Throws std::runtime_error when the device is missing or the file
// cannot be written.
void write_plot(const std::filesystem::path& path, std::span<const Sample> samples, const std::string& title);

}  // namespace vorsa::sim
