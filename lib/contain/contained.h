// The typed contained call every caller uses: contain::call<T>() runs work
// that returns a T in a child (contain::run()), hands the T back, and throws
// one failure type for every other ending.
//
// The T crosses the result pipe in one serialised form: a sequence of fields
// written by ResultWriter and read back by ResultReader, each length checked
// against the bytes that are really there. The pipe is as untrusted as the
// module (the module runs in the child and can write into it), so a frame
// that does not read back exactly is the module's doing: Failure with
// Ending::malformed, never a crash or an allocation the frame asked for.
//
// A type T is carried by a specialisation of Codec<T> with
//   static void write(ResultWriter&, const T&);
//   static T read(ResultReader&);
// Codecs for std::string and nlohmann::json are here; the callers give their
// own result types one beside their definition.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "contain.h"

namespace vorsa::contain {

// A result frame that does not read back: what was wrong with it.
class MalformedResult : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ResultWriter {
 public:
  ResultWriter& text(std::string_view bytes);
  ResultWriter& integer(std::int64_t value);
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class ResultReader {
 public:
  explicit ResultReader(std::string_view bytes) : rest_(bytes) {}
  // Throw MalformedResult when the field is not there whole.
  std::string text();
  std::int64_t integer();
  // An integer that must lie in [min, max] (a count, an enumerator).
  std::int64_t integer(std::int64_t min, std::int64_t max);
  // Throws MalformedResult when bytes are left over.
  void finish() const;

 private:
  std::string_view take(std::size_t n, const char* what);
  std::string_view rest_;
};

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static void write(ResultWriter& w, const std::string& s) { w.text(s); }
  static std::string read(ResultReader& r) { return r.text(); }
};

// JSON as its text, every string in it made valid UTF-8 (format::json_text).
template <>
struct Codec<nlohmann::json> {
  static void write(ResultWriter& w, const nlohmann::json& j);
  static nlohmann::json read(ResultReader& r);
};

// How a contained call ended when it did not hand back its result: the
// child's ending, the phase it was in, what it wrote on stdout and stderr,
// and what() the one sentence the tools print after "MODULE: ".
class Failure : public std::runtime_error {
 public:
  explicit Failure(RunResult outcome);
  Ending ending() const { return outcome_.ending; }
  Phase phase() const { return outcome_.phase; }
  int signal() const { return outcome_.signal; }
  // For Ending::threw: the text of the exception the work threw in the child.
  const std::string& thrown() const { return outcome_.result; }
  const RunResult& outcome() const { return outcome_; }

 private:
  RunResult outcome_;
};

// The sentence of a Failure: RunResult::what(), and for an exception of the
// tool's own code in the child "the tool stopped while running the module:
// WHAT".
std::string failure_sentence(const RunResult& outcome);

// Runs `work` contained, shows what the child wrote on stdout and stderr on
// this process's stderr (show_captured), and returns the work's result.
// Throws Failure for every other ending and for a result frame that does not
// read back as a T; EnvironmentError when no child can be started.
template <class T>
T call(const std::function<T()>& work, const Options& options = {}) {
  RunResult outcome = run(
      [&work] {
        ResultWriter w;
        Codec<T>::write(w, work());
        return w.take();
      },
      options);
  show_captured(outcome, stderr);
  if (!outcome.ok()) throw Failure(std::move(outcome));
  try {
    ResultReader r(outcome.result);
    T value = Codec<T>::read(r);
    r.finish();
    return value;
  } catch (const MalformedResult& e) {
    outcome.ending = Ending::malformed;
    outcome.result = e.what();
    throw Failure(std::move(outcome));
  }
}

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds when
// the object goes. Throws EnvironmentError when none can be made.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view prefix = "vorsa");
  ~ScratchDirectory() { remove(); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
};

// Writes all of `data` to `fd`, resuming after EINTR and short writes; false
// on any other failure.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace vorsa::contain
