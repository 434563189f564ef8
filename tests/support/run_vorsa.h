// The one way the tests run the built vorsa: as a child process, with no
// shell between, its stdout and stderr kept apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorsa::test {

struct VorsaRun {
  int status = -1;        // exit status, or 128 + the signal that ended it
  std::string out, err;   // what it wrote to stdout and to stderr
  long peak_rss_kib = 0;  // its peak resident memory (getrusage's ru_maxrss)
};

// The built vorsa, for the few tests that must start it themselves (to signal
// it while it runs, or with its stdout closed).
const char* vorsa_path();

// Runs the built vorsa with `args`; a failure to start it is a test failure
// and a status of -1.
VorsaRun run_vorsa(const std::vector<std::string>& args);

// Runs `program` (a path) with `args` the same way, for the tests that run a
// command line vorsa printed through a shell.
VorsaRun run_program(const std::string& program, const std::vector<std::string>& args);

// The whole of a file vorsa wrote (or a golden file), "" when there is none.
std::string read_text(const std::filesystem::path& path);

// The run as a failure message shows it: exit status, stdout, stderr.
std::string show(const VorsaRun& run);

}  // namespace vorsa::test
