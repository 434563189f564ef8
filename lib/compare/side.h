// What one side of a comparison does with its module, in a process of its
// own: the survey (entry point, builder, setup runs, the callbacks and how
// many variables they span) and the evaluation of every callback on the
// cases, summed up as digests or given in full. Each result has a JSON form,
// which is how it leaves the child.
//
// Nothing here holds an address: handles are named by what they are
// ("group", "equation 1"), callbacks by where they are registered, records by
// their contents, so that the two sides' results compare as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cases.h"

namespace vorsa::compare {

// Where a callback is registered: equation `equation` (-1 for the group),
// method or param method slot `slot`.
struct CallbackKey {
  int equation = -1;
  bool param = false;
  int slot = 0;
  friend auto operator<=>(const CallbackKey&, const CallbackKey&) = default;
};

// "equation 0 method slot 3", "equation 1 param method slot 0", "group method slot 1"
std::string key_name(const CallbackKey& key);

// With `any_nan`, every NaN among the doubles of a double output reads as
// the same NaN, its sign and payload aside.
void canonicalise_nans(unsigned char* bytes, std::size_t size);

struct CallbackSurvey {
  CallbackKey key;
  std::size_t written = 0;  // the most bytes written on the declaration model's probing grid
  bool doubles = false;     // its role is one of the double outputs (residual, constant, row, derivatives)
};

// A run of the setup (and the cleanup of what it returned) against one
// parameter set: the host calls other than the lookups, the names looked up,
// and the block's bytes.
struct SetupRun {
  std::vector<std::string> calls;  // tox_calloc, tox_free, what setup returned
  std::vector<std::string> names;  // the names looked up, in order
  std::string block;               // hex of the block as setup returned it; empty when none
};

struct Survey {
  std::vector<std::string> entry;                     // what kazFunction did to its record
  std::vector<std::string> declaration;               // the builder's calls, one line each, and what it returned
  std::vector<std::string> declaration_null_handles;  // the same when the host's handles are null
  SetupRun no_parameters;                             // names asked and block size come from here
  SetupRun all_parameters;                            // each name supplied with a value of its own
  SetupRun every_other_parameter;                     // names 0, 2, 4... supplied, the others missing
  SetupRun failing_calloc;                            // tox_calloc fails once
  std::size_t variable_count = 0;
  std::vector<CallbackSurvey> callbacks;  // in registration order, the last one of each key
};

nlohmann::json to_json(const Survey& survey);
Survey survey_from_json(const nlohmann::json& json);

// Opens the module, declares, runs the setups and measures the callbacks.
// Throws host::LoadError when the file is not a module.
Survey survey_module(const std::filesystem::path& path);

// What both sides evaluate: the same shape and cases, and for each callback
// key the number of output bytes compared (the larger side's extent, with
// room past it).
// Cases per digest block: 256, or more where that would give a callback more
// than max_blocks blocks, so that what a side hands back stays bounded
// whatever --cases says.
inline constexpr std::size_t cases_per_block = 256;
inline constexpr std::size_t max_blocks = 4096;

// How the cases are cut into the blocks of the digests. Both sides and the
// readers of their results take it from here.
struct Blocks {
  std::size_t cases = 0;
  std::size_t per_block = cases_per_block;

  explicit Blocks(std::size_t total_cases)
      : cases(total_cases), per_block(std::max(cases_per_block, (total_cases + max_blocks - 1) / max_blocks)) {}
  std::size_t count() const { return (cases + per_block - 1) / per_block; }
  std::size_t begin(std::size_t block) const { return block * per_block; }
  std::size_t end(std::size_t block) const { return std::min(cases, (block + 1) * per_block); }
};

struct Plan {
  std::uint64_t seed = 0;
  Shape shape;
  std::size_t special_cases = 0;
  std::size_t random_cases = 0;
  std::vector<CallbackKey> callbacks;
  std::vector<std::size_t> room;  // bytes compared, a multiple of 8, per callback
  bool any_nan = false;           // NaN payloads of double outputs are not compared
  std::vector<bool> doubles;      // per callback: a double output on either side

  std::size_t total_cases() const { return special_cases + random_cases; }
  Blocks blocks() const { return Blocks(total_cases()); }
};

nlohmann::json to_json(const Plan& plan);
Plan plan_from_json(const nlohmann::json& json);

// One digest per block of Plan::blocks() for every callback of the plan (the
// bytes each wrote, and for the special cases how many), the same with every
// NaN of a double output made one NaN, and the number of tox_is_finite calls
// for every special case. Where the blocks differ and the NaN blocks do not,
// the outputs differ only in NaN payloads and signs.
struct Digests {
  std::vector<std::vector<std::uint64_t>> blocks;        // [callback][block]
  std::vector<std::vector<std::uint64_t>> nan_blocks;    // [callback][block], NaNs alike
  std::vector<std::vector<std::uint32_t>> finite_calls;  // [callback][special case]
};

nlohmann::json to_json(const Digests& digests);
Digests digests_from_json(const nlohmann::json& json);

Digests digest_module(const std::filesystem::path& path, const Plan& plan);

// One callback's output on one case: the bytes it wrote (found with two
// canary patterns) and the `room` bytes after a call on the first pattern.
struct Output {
  std::size_t written = 0;
  std::vector<unsigned char> bytes;
  friend bool operator==(const Output&, const Output&) = default;
};

// Cases [begin, end) of one callback.
struct CaseRange {
  std::size_t callback = 0;  // index into Plan::callbacks
  std::size_t begin = 0, end = 0;
};

// The digests of the cases of one side's run are handed back in batches of
// at most this many, so that what crosses a result pipe, and what the
// comparison holds of it, stays bounded whatever the size of a block.
inline constexpr std::size_t max_batch_digests = std::size_t{1} << 14;

// The digest of every case of each requested range, as digest_module sums
// them up: [request][case in the range].
std::vector<std::vector<std::uint64_t>> case_digests(const std::filesystem::path& path, const Plan& plan,
                                                     const std::vector<CaseRange>& requests);

struct CaseRequest {
  std::size_t callback = 0;  // index into Plan::callbacks
  std::size_t case_index = 0;
};

std::vector<Output> fetch_outputs(const std::filesystem::path& path, const Plan& plan,
                                  const std::vector<CaseRequest>& requests);

nlohmann::json outputs_to_json(const std::vector<Output>& outputs);
std::vector<Output> outputs_from_json(const nlohmann::json& json);

}  // namespace vorsa::compare
