// Finding out what a callback writes by calling it: the output buffer is
// filled with two different canary patterns, the callback is called once on
// each, and every byte that differs from its canary in either run counts as
// written. The tools describe any module built for this host this way,
// without a list of known callback addresses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "loader.h"

namespace vorsa::host {

inline constexpr std::size_t probe_buffer_size = 4096;

struct WriteProbe {
  std::size_t written = 0;          // bytes from the start up to the last one written
  bool contiguous = true;           // every byte below `written` was written
  std::vector<unsigned char> bytes;  // the first `written` bytes of the first run
};

WriteProbe probe_write(const Instance& instance, qel_callback_fn* callback, std::span<const double> variables,
                       std::span<const std::int32_t> integers = {});

// Reads an index list: 32-bit integers up to and including the first -1.
// Empty when the callback wrote no -1 within the buffer.
std::vector<std::int32_t> index_list_of(const WriteProbe& probe);

std::vector<double> doubles_of(const WriteProbe& probe);
std::vector<std::int32_t> int32s_of(const WriteProbe& probe);

// The number of variables a module's equations span: the row length of any
// coefficient row (param method slot 0) and one past the largest index in any
// index list, whichever is larger. Rows and index lists read no variables, so
// they are probed with an empty variable vector.
std::size_t variable_count(const Declaration& declaration, const Instance& instance);

// The names the declaration's setup asks the host for, in order: setup runs
// against an empty parameter set and the lookups are read off the record.
std::vector<std::string> requested_parameter_names(const Declaration& declaration);

}  // namespace vorsa::host
