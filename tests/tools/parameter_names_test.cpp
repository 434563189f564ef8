// The one "did you mean" rule and the missing-parameter rule, shared by the
// command line and the Python package.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameter_names.h"

namespace vorsa::inputs {
namespace {

const std::vector<std::string> tank = {"IN.density", "Sodtok", "Sdolvy", "g"};

TEST(ParameterNames, NearestNameIsWhatWasMeantOrNothing) {
  struct Case {
    std::string word;
    std::vector<std::string> known;
    std::optional<std::string> nearest;
  };
  const std::vector<Case> cases = {
      {"Sodtk", tank, "Sodtok"},   // a letter left out
      {"sdolvy", tank, "Sdolvy"},  // case is ignored
      {"SODTOK", tank, "Sodtok"},
      {"Sdolvx", tank, "Sdolvy"},  // one changed: Sodtok is two away
      {"G", tank, "g"},
      {"gravity", tank, std::nullopt},  // six letters from g: too far
      {"IN.densty", tank, "IN.density"},
      {"IN.dens", tank, std::nullopt},  // three of seven letters missing: more than a third
      {"--jsno", {"--json", "--bits"}, "--json"},
      {"Sodtok", {}, std::nullopt},
      {"ab", {"xy", "ay"}, "ay"},  // the nearest, not the first within the limit
      {"ab", {"ax", "ay"}, "ax"},  // equally near: the first
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_name(c.word, c.known), c.nearest) << c.word;
}

TEST(ParameterNames, MissingNamesAreThoseAnEquationReads) {
  EXPECT_EQ(missing_parameters({"g"}, tank, {"IN.density"}), (std::vector<std::string>{"Sodtok", "Sdolvy"}));
  EXPECT_EQ(missing_parameters({"Sodtok", "Sdolvy", "g"}, tank, {"IN.density"}), std::vector<std::string>{});
  EXPECT_EQ(missing_parameters({}, tank, {}), tank);
}

TEST(ParameterNames, TheMessageNamesEveryMissingOne) {
  EXPECT_NO_THROW(require_given({}));
  const auto message = [](const std::vector<std::string>& missing) {
    try {
      require_given(missing);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message({"g"}),
            "parameter g is not given: give it, or allow missing parameters (--allow-missing) to take it as +0");
  EXPECT_EQ(message({"Sodtok", "Sdolvy", "g"}).substr(0, 40), "parameters Sodtok, Sdolvy and g are not ");
  EXPECT_EQ(unknown_parameter_message("Sodtk", tank),
            "unknown parameter 'Sodtk': the module asks for IN.density, Sodtok, Sdolvy, g (did you mean 'Sodtok'?)");
  EXPECT_EQ(unknown_parameter_message("x", {}), "unknown parameter 'x': the module asks for no parameters");
}

}  // namespace
}  // namespace vorsa::inputs
