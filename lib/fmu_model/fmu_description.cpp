/*
 * Derives an FMU's variables, names and token from its model, and writes and reads its start file.
 * variables() and require_valid_names() both go through variable_at(), which leaves the numbering
 * to slot_at(), so a change to the references belongs there. start_file_text() and
 * parse_start_file() must agree on every key and on doubles written as bit patterns. Parsing ends
 * with the name check, so a model it returns has passed the same rules.
 */
#include "fmu_description.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "roles.h"

namespace vorsa::fmu_model {

std::string_view platform_folder(FmiVersion version) { return version == FmiVersion::v3 ? "x86_64-linux" : "linux64"; }

std::optional<Variable> variable_at(const FmuModel& d, std::uint32_t reference) {
  const auto slot = slot_at(d, reference);
  if (!slot) return std::nullopt;
  // Role and index are copied from the slot; the switch fills in only the texts.
  Variable v{"", reference, slot->role, slot->index, "", ""};
  const std::size_t m = d.inflows.size();
  switch (slot->role) {
    case VariableRole::time:
      v.name = "time", v.unit = "s", v.description = "simulation time";
      break;
    case VariableRole::level:
      v.name = "level", v.unit = "m", v.description = "the liquid level in the tank, the continuous state";
      break;
    case VariableRole::derivative:
      v.name = "der(level)", v.unit = "m/s", v.description = "the level's rate of change";
      break;
    case VariableRole::flow:
      v.name = "flow", v.unit = "m3/s", v.description = "the outflow through the opening (Torricelli's law)";
      break;
    case VariableRole::inflow:
      v.name = tank::inflow_name(slot->index, m), v.unit = "m3/s";
      // The index counts from 0 and the text from 1: index 0 of three inflows reads "inflow 1 of
      // 3".
      v.description =
          m == 1 ? "the inflow" : fmt::format("inflow {} of {}, in the module's variable order", slot->index + 1, m);
      break;
    case VariableRole::parameter: {
      // slot_at() yields a parameter slot only for an index within `parameters` whose entry is
      // described, so no further check is needed here.
      const auto& p = d.parameters[slot->index];
      v.name = p.name, v.unit = p.unit, v.description = p.description;
      break;
    }
  }
  return v;
}

std::vector<Variable> variables(const FmuModel& d) {
  std::vector<Variable> all;
  // `end` also counts parameters that are not described; variable_at() returns nothing for those
  // and they are skipped. Two inflows and three parameters give references 0 to 8. A position in
  // the list equals the reference only while the undescribed parameters come last.
  const auto end = first_inflow_reference + d.inflows.size() + d.parameters.size();
  for (std::uint32_t r = 0; r < end; ++r)
    if (auto v = variable_at(d, r)) all.push_back(std::move(*v));
  return all;
}

namespace {

// Why `name` cannot be a variable's name, or empty when it can.
std::string name_fault(std::string_view name) {
  if (name.empty()) return "it is empty";
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // The high bits of the lead byte give the sequence length. A continuation byte (10xxxxxx), or
    // a byte from 0xf8 up, gives 0. Byte positions in the messages count from 1.
    const int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > name.size())
      return fmt::format("it is not UTF-8 (byte {} is 0x{:02x})", i + 1, byte);
    // The shift leaves the lead byte's payload bits: 0x1f for length 2, 0x0f for 3, 0x07 for 4.
    // For 0xc3 0xa9 that is 3, and the loop then makes (3 << 6) | 0x29 = 0xe9.
    std::uint32_t c = length == 1 ? byte : byte & (0x7fu >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
      if ((next >> 6) != 0x2) return fmt::format("it is not UTF-8 (byte {} is 0x{:02x})", i + 1 + k, next);
      c = (c << 6) | (next & 0x3fu);
    }
    // Indexed by length: the smallest code point that needs that many bytes. It refuses overlong
    // forms, such as 0xc0 0x80, which decodes to 0 although two bytes must give at least 0x80.
    // Surrogates and values above 0x10ffff are refused with them.
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
      return fmt::format("it is not UTF-8 (the character at byte {} is encoded wrongly)", i + 1);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
      return fmt::format("it has the control character U+{:04X} at byte {}", c, i + 1);
    if (c == 0xfffe || c == 0xffff) return fmt::format("it has the non-character U+{:04X} at byte {}", c, i + 1);
    i += static_cast<std::size_t>(length);
  }
  return {};
}

// A name as a message shows it: every byte that is not printable ASCII as \xNN.
std::string shown(std::string_view name) {
  std::string text = "'";
  for (char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    text += byte >= 0x20 && byte < 0x7f ? std::string(1, ch) : fmt::format("\\x{:02x}", byte);
  }
  return text + "'";
}

}  // namespace

void require_valid_names(const FmuModel& d) {
  std::vector<std::string> taken;
  const auto end = first_inflow_reference + d.inflows.size();
  // Below `end` lie only the fixed variables and the inflows, for which variable_at() has a value,
  // so the result can be dereferenced.
  for (std::uint32_t r = 0; r < end; ++r) taken.push_back(variable_at(d, r)->name);
  // Marks where the FMU's own names end in `taken`, so the position of a match tells which message
  // applies. With two inflows it is 6: a match at 1 is "level", one at 6 or later is an earlier
  // parameter.
  const std::size_t own = taken.size();
  for (const auto& p : d.parameters) {
    if (const auto fault = name_fault(p.name); !fault.empty())
      throw std::invalid_argument(
          fmt::format("the module asks for a parameter named {}, which cannot be the name of an FMU's variable: {}",
                      shown(p.name), fault));
    const auto same = std::find(taken.begin(), taken.end(), p.name);
    if (same != taken.end() && same - taken.begin() < static_cast<std::ptrdiff_t>(own))
      throw std::invalid_argument(
          fmt::format("the module asks for a parameter named {}, the name of the FMU's own variable {}: the two would "
                      "collide",
                      shown(p.name), shown(*same)));
    if (same != taken.end())
      throw std::invalid_argument(
          fmt::format("the module asks for the parameter {} twice: the FMU would have two variables of one name",
                      shown(p.name)));
    // Added only after both checks, so a parameter is compared with those before it and not with
    // itself.
    taken.push_back(p.name);
  }
}

std::string identifier_of(std::string_view file_name) {
  std::string_view stem = file_name;
  if (auto slash = stem.rfind('/'); slash != std::string_view::npos) stem.remove_prefix(slash + 1);
  // A match at position 0 is passed over, as it would leave an empty stem: "_module.so" falls
  // through to the dot and gives "_module". "lib/2-tank_module.so" gives "2-tank" here, then
  // "2_tank", and finally "_2_tank".
  if (auto at = stem.find("_module"); at != std::string_view::npos && at > 0)
    stem = stem.substr(0, at);
  else if (auto dot = stem.find('.'); dot != std::string_view::npos && dot > 0)
    stem = stem.substr(0, dot);
  std::string id;
  // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores.
  for (char c : stem) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += ok ? c : '_';
  }
  // An empty stem also gets the underscore, so the result is never empty.
  if (id.empty() || (id[0] >= '0' && id[0] <= '9')) id.insert(id.begin(), '_');
  return id;
}

std::string module_file_name(std::string_view identifier) { return fmt::format("{}_module.so", identifier); }

std::string token_of(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  // The high half fills the first three groups (32, 16 and 16 bits), the low half the last two (16
  // and 48). Zero padding keeps the length at 38 characters, and the doubled braces are fmt's
  // escape for a literal one.
  return fmt::format("{{{:08x}-{:04x}-{:04x}-{:04x}-{:012x}}}", h.high64 >> 32, (h.high64 >> 16) & 0xffff,
                     h.high64 & 0xffff, h.low64 >> 48, h.low64 & 0xffffffffffffULL);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open '{}': {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  // An empty file inserts nothing, which sets failbit on `text` and not on `in`, so the result is
  // an empty string and no error.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read '{}'", path.string()));
  return std::move(text).str();
}

std::string start_file_name(std::string_view identifier) { return fmt::format("{}.start.json", identifier); }

namespace {

// Bits rather than a JSON number, because JSON has no NaN or infinity. 1.0 becomes
// 0x3ff0000000000000, and the fixed 18 characters are what double_of() checks for.
std::string bits_of(double value) { return fmt::format("0x{:016x}", std::bit_cast<std::uint64_t>(value)); }

double double_of(const nlohmann::json& j) {
  const auto text = j.get<std::string>();
  if (text.size() != 18 || text.compare(0, 2, "0x") != 0)
    throw std::runtime_error("a value is not 0x and 16 hex digits");
  // stoull stops at the first character that is not a hex digit, which leaves `used` below 16.
  // With no digit to read it throws std::invalid_argument, which parse_start_file() catches as a
  // std::logic_error.
  std::size_t used = 0;
  const auto bits = std::stoull(text.substr(2), &used, 16);
  if (used != 16) throw std::runtime_error("a value is not 0x and 16 hex digits");
  return std::bit_cast<double>(static_cast<std::uint64_t>(bits));
}

}  // namespace

// level_nominal and experiment are not written, so a model read back has their default values.
std::string start_file_text(const FmuModel& d) {
  nlohmann::json parameters = nlohmann::json::array();
  for (const auto& p : d.parameters)
    parameters.push_back({{"name", p.name},
                          {"start", bits_of(p.start)},
                          {"unit", p.unit},
                          {"description", p.description},
                          {"read_by_tank", p.read_by_tank},
                          {"described", p.described}});
  nlohmann::json inflows = nlohmann::json::array();
  for (double q : d.inflows) inflows.push_back(bits_of(q));
  nlohmann::json j{{"identifier", d.identifier}, {"module_file", d.module_file}, {"component", d.component},
                   {"token", d.token},           {"parameters", parameters},     {"level0", bits_of(d.level0)},
                   {"inflows", inflows}};
  // Only a contained FMU's start file says so: the others are as they were.
  if (d.contained) j["contained"] = {{"call_time_limit_ms", d.call_time_limit_ms}};
  return j.dump(2) + "\n";
}

FmuModel parse_start_file(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    FmuModel d;
    d.identifier = j.at("identifier").get<std::string>();
    d.module_file = j.at("module_file").get<std::string>();
    d.component = j.at("component").get<std::string>();
    d.token = j.at("token").get<std::string>();
    for (const auto& p : j.at("parameters"))
      d.parameters.push_back({p.at("name").get<std::string>(), double_of(p.at("start")),
                              p.at("unit").get<std::string>(), p.at("description").get<std::string>(),
                              p.at("read_by_tank").get<bool>(), p.at("described").get<bool>()});
    d.level0 = double_of(j.at("level0"));
    for (const auto& q : j.at("inflows")) d.inflows.push_back(double_of(q));
    // The key's presence is the flag itself. Without it `contained` stays false and the limit 0, a
    // limit that is refused when the key is there.
    if (j.contains("contained")) {
      d.contained = true;
      d.call_time_limit_ms = j.at("contained").at("call_time_limit_ms").get<std::uint64_t>();
      if (d.call_time_limit_ms == 0) throw std::runtime_error("the contained FMU's time limit is 0");
    }
    // The name must be a plain file name, so it cannot lead into another folder.
    if (d.module_file.empty() || d.module_file.find('/') != std::string::npos)
      throw std::runtime_error("the module's file name is empty or has a '/'");
    require_valid_names(d);
    return d;
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's exceptions derive from std::exception directly, so the std::logic_error handler
    // would miss them. The std::runtime_errors thrown above match neither handler and leave with
    // their own message.
    throw std::runtime_error(fmt::format("the start file is malformed: {}", e.what()));
  } catch (const std::logic_error& e) {
    // Catches the std::invalid_argument of require_valid_names() and of stoull, so that callers
    // see std::runtime_error for these too.
    throw std::runtime_error(fmt::format("the start file is malformed: {}", e.what()));
  }
}

}  // namespace vorsa::fmu_model
