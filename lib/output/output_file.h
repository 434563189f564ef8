// Output files that are never lost or clobbered, and the checks every
// command makes on its output paths before doing any work.
//
// An OutputFile is made when the command starts, in one of three forms:
//
// - A regular file (or a name not there yet) is replaced. Symbolic links are
//   followed to the file they name, which is the one replaced: the link stays
//   a link. The directory of that file is held open, and everything is done
//   relative to it, so a directory renamed during the run changes nothing.
//   The data goes to an unnamed file in that directory (O_TMPFILE), which
//   commit() gives a name (linkat) and renames over the target; where the
//   file system has no unnamed files it is a named one,
//   ".NAME.vorsa-XXXXXX" (NAME shortened so the whole stays a legal name,
//   no '%' in it), removed on every way out but SIGKILL. Until commit() the
//   target is untouched; without it nothing is left, so a failed or
//   interrupted run leaves the old file as it was.
// - A file that exists and is not a regular file (a device such as /dev/null
//   or /dev/full, a FIFO) cannot be replaced by a rename: it is opened and
//   written in place (a FIFO with no reader is refused at once).
// - "-", or any other name of the file this process's stdout is (/dev/stdout,
//   /proc/self/fd/1, the file stdout was redirected to: the same device and
//   inode), is a stream: written on (a copy of) stdout as the rows come.
//   So is a name of the file stderr is (/dev/stderr, or the log it was
//   redirected to), which is never replaced: the tool writes there too.
//
// The stream writes through the file descriptor with every write checked; a
// failed write throws OutputError with the OS reason (ENOSPC, EIO, EPIPE for
// a pipe whose reader has gone: SIGPIPE is held off around the write, so it
// is an error, never the end of the process) the moment the buffer is
// flushed. A contained child (contain::run) writes it through this process
// (contain::WrittenHere), which commits it.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "contain.h"

namespace vorsa::output {

// A write, close or rename that failed: "cannot write 'out.csv': No space
// left on device". Exit status 2.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "-", or a name of the file (or pipe, or terminal) this process's stdout is.
bool names_stdout(const std::string& path);

struct OutputFileOptions {
  // A replaced file's data goes to an unnamed file where the file system
  // has them; false: to the named temporary file, as where it has none (so
  // that both ways can be tested on any file system).
  bool unnamed_file = true;
};

class OutputFile {
 public:
  // Opens `target` in the form its kind asks for (see above). Throws
  // OutputError when that is impossible: the directory is missing or not
  // writable, `target` is a directory, a FIFO without a reader.
  explicit OutputFile(std::string target, OutputFileOptions options = {});
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless committed

  const std::string& target() const { return target_; }
  // The rows go to stdout as they are written.
  bool on_stdout() const { return kind_ == Kind::stream && stream_fd_ == 1; }

  // Buffered output; flushing (or commit) checks every write.
  std::ostream& stream();
  void write(std::span<const char> bytes);
  void write(std::string_view text) { write(std::span<const char>(text.data(), text.size())); }
  // Writes out what the stream holds; throws OutputError on a failed write.
  void flush();

  // Flushes, closes and puts the file in place. Throws OutputError; after a
  // failure the target is as it was.
  void commit();

 private:
  enum class Kind { replace, in_place, stream };
  class Buffer;
  void open_replacement(const std::string& resolved, bool exists, unsigned mode, bool unnamed_file);
  void remove_named_temporary() noexcept;

  std::string target_;  // as the user gave it, for messages
  Kind kind_ = Kind::replace;
  int stream_fd_ = -1;  // Kind::stream: 1 or 2
  int fd_ = -1;
  int dir_fd_ = -1;         // Kind::replace: the directory the file is put in
  std::string name_;        // Kind::replace: the file's name there
  std::string temp_name_;   // a named temporary file in that directory, while one exists
  bool anonymous_ = false;  // the data is in an unnamed (O_TMPFILE) file
  bool target_existed_ = false;
  bool committed_ = false;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::unique_ptr<contain::CleanupOnSignal> on_signal_;  // removes a named temporary file
  std::unique_ptr<contain::WrittenHere> written_;        // contained children write through this process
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
// file, an output that is a directory, and more than one stream on stdout
// ("-" or another name of stdout; `stdout_taken` names what stdout already
// carries, such as "--json", or is empty).
void check_output_paths(const std::vector<OutputPath>& outputs, const std::vector<std::string>& inputs,
                        std::string_view stdout_taken);

// Writes all of `text` to file descriptor 1; throws OutputError with the OS
// reason ("cannot write to stdout: No space left on device").
void write_stdout(std::string_view text);

}  // namespace vorsa::output
