/*
 * Packs values into one byte string of fields that carry no names or type tags, and unpacks them
 * again. A reader must therefore ask for the fields in the order they were written, and finish()
 * then rejects leftover bytes. A field that does not fit throws MalformedResult, and JSON travels
 * as a single text field. The rest turns a failed run's outcome into an exception, makes and
 * removes a temporary directory, and writes a whole buffer to a descriptor.
 */
#include "contained.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format.h"

namespace vorsa::contain {

// A field is 8 bytes of length (little-endian, as the machine writes it) and
// the bytes; an integer is 8 bytes.
ResultWriter& ResultWriter::text(std::string_view bytes) {
  // "abc" takes 11 bytes: the number 3 in eight, then the three characters with no terminator.
  integer(static_cast<std::int64_t>(bytes.size()));
  bytes_.append(bytes);
  return *this;
}

ResultWriter& ResultWriter::integer(std::int64_t value) {
  char raw[8];
  std::memcpy(raw, &value, 8);
  bytes_.append(raw, 8);
  return *this;
}

std::string_view ResultReader::take(std::size_t n, const char* what) {
  // Checked before rest_ moves: with 5 bytes left, a number throws "a number of 8 bytes where 5
  // are left".
  if (n > rest_.size()) throw MalformedResult(fmt::format("{} of {} bytes where {} are left", what, n, rest_.size()));
  const auto field = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return field;
}

std::int64_t ResultReader::integer() {
  std::int64_t value = 0;
  std::memcpy(&value, take(8, "a number").data(), 8);
  return value;
}

std::int64_t ResultReader::integer(std::int64_t min, std::int64_t max) {
  const std::int64_t value = integer();
  if (value < min || value > max) throw MalformedResult(fmt::format("{} where {} to {} is expected", value, min, max));
  return value;
}

std::string ResultReader::text() {
  const std::int64_t size = integer();
  // Must come before the cast, which would turn -1 into the largest size_t.
  if (size < 0) throw MalformedResult(fmt::format("a text of length {}", size));
  return std::string(take(static_cast<std::size_t>(size), "a text"));
}

void ResultReader::finish() const {
  if (!rest_.empty()) throw MalformedResult(fmt::format("{} bytes after the last field", rest_.size()));
}

void Codec<nlohmann::json>::write(ResultWriter& w, const nlohmann::json& j) { w.text(format::json_text(j)); }

// The tool's own JSON results are a few levels deep; a deeper one would
// only make the parser's stack grow with what the module wrote.
constexpr int max_result_depth = 64;

nlohmann::json Codec<nlohmann::json>::read(ResultReader& r) {
  const std::string text = r.text();
  try {
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > max_result_depth)
        throw MalformedResult("a JSON text nested deeper than " + std::to_string(max_result_depth));
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    throw MalformedResult("a JSON text that does not parse");
  }
}

std::string failure_sentence(const RunResult& outcome) {
  if (outcome.ending == Ending::threw) return "the tool stopped while running the module: " + outcome.result;
  return outcome.what();
}

// The base is initialised before outcome_, so the sentence is built before the outcome is moved
// from.
Failure::Failure(RunResult outcome) : std::runtime_error(failure_sentence(outcome)), outcome_(std::move(outcome)) {}

ScratchDirectory::ScratchDirectory(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside pattern itself, so pattern names the directory only after this
  // call.
  if (!::mkdtemp(pattern.data()))
    throw EnvironmentError("cannot make a temporary directory in " + base.string() +
                           " (TMPDIR): " + std::strerror(errno));
  path_ = pattern;
}

// Errors go into ec and are dropped; clearing path_ makes a second call do nothing.
void ScratchDirectory::remove() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  path_.clear();
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again with the remainder; a return of 0 counts as failure, so the
    // loop cannot spin without progress.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vorsa::contain
