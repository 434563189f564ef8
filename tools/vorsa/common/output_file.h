// Output files that are never lost or clobbered, and the checks every
// command makes on its output paths before doing any work.
//
// An OutputFile is created when the command starts: a temporary file in the
// target's own directory (".NAME.vorsa-XXXXXX", so no '%' or other pattern
// character of the target reaches a library that expands names). Everything
// goes there; commit() flushes it, checks the close, and renames it over the
// target. Until then the target is untouched, and an OutputFile destroyed
// without commit() removes its temporary file, so a failed or interrupted run
// leaves the old file as it was and nothing partial beside it. A target that
// exists and is not a regular file (a device such as /dev/null or /dev/full,
// a FIFO) cannot be replaced by a rename: it is opened and written in place,
// and every write is checked as well.
//
// The stream writes through the file descriptor with every write checked; a
// failed write throws OutputError with the OS reason (ENOSPC, EIO, ...) the
// moment the buffer is flushed. The descriptor survives fork(), so a child
// process may write the file and its parent commit it.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "contain.h"

namespace vorsa::cli {

// A write, close or rename that failed: "cannot write 'out.csv': No space
// left on device". Exit status 2.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Opens the temporary file beside `target` (or `target` itself, for a
  // device or FIFO). Throws OutputError when that is impossible: the
  // directory is missing or not writable, `target` is a directory.
  // `by_name`: the file will be written by a library through
  // path_for_library() (made here, so that a forked child and this process
  // agree on it).
  explicit OutputFile(std::filesystem::path target, bool by_name = false);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless committed

  const std::filesystem::path& target() const { return target_; }

  // Buffered output; flushing (or commit) checks every write.
  std::ostream& stream();
  void write(std::span<const char> bytes);
  void write(std::string_view text) { write(std::span<const char>(text.data(), text.size())); }
  // Writes out what the stream holds; throws OutputError on a failed write.
  void flush();

  // A path a library that opens files by name may write to instead of
  // stream(): the temporary file (never containing '%'). For an in-place
  // target it is a temporary file in $TMPDIR whose bytes commit() copies into
  // the target.
  // Only for an OutputFile made `by_name`.
  const std::filesystem::path& path_for_library() const;

  // Flushes, closes and renames the file into place. Throws OutputError;
  // after a failure the target is as it was.
  void commit();

 private:
  class Buffer;
  std::filesystem::path target_;
  std::filesystem::path temp_;      // beside the target; empty for an in-place target
  std::filesystem::path library_;   // for an in-place target: where a library writes
  int fd_ = -1;
  bool committed_ = false;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::unique_ptr<contain::CleanupOnSignal> on_signal_;  // removes the temporary files
};

// One output path a command is about to write, with the option it came
// from ("--output-file"); "-" means stdout.
struct OutputPath {
  std::string option;
  std::string path;
};

// Refuses (UsageError, before any work) an output that names one of
// `inputs` (the module, a --params or --expect file: compared as files, so a
// second name for the same file is caught), two outputs naming the same
// file, an output that is a directory, and "-" for more than one stream on
// stdout (`stdout_taken` names what stdout already carries, or is empty).
void check_output_paths(const std::vector<OutputPath>& outputs, const std::vector<std::string>& inputs,
                        std::string_view stdout_taken);

// Writes all of `text` to file descriptor 1; throws OutputError with the OS
// reason ("cannot write to stdout: No space left on device").
void write_stdout(std::string_view text);

}  // namespace vorsa::cli
