// OutputFile as a library, with the unnamed file and with the named
// temporary file a file system without unnamed files gets: the target is
// replaced only by commit(), and no temporary file is left on any way out (a
// run given up, a failed write, the directory renamed, SIGTERM during a
// contained run).
#include "output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contain.h"

namespace {

namespace fs = std::filesystem;
using vorsa::output::OutputError;
using vorsa::output::OutputFile;
using vorsa::output::OutputFileOptions;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class OutputFileTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("vorsa_output_file." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    options_.unnamed_file = GetParam();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The only thing in `dir` besides the target while the file is open: an
  // unnamed file shows nothing, a named one its ".out.csv.vorsa-" name.
  void expect_temporary_while_open(const fs::path& dir) {
    const auto names = entries(dir);
    if (options_.unnamed_file) {
      EXPECT_EQ(names, std::vector<std::string>{"out.csv"});
    } else {
      ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
      EXPECT_TRUE(names[0].starts_with(".out.csv.vorsa-")) << names[0];
    }
  }

  fs::path dir_;
  OutputFileOptions options_;
};

// commit() replaces the old file, keeps its mode, and leaves nothing beside
// it; a file not there before appears only at commit().
TEST_P(OutputFileTest, CommitPutsTheFileInPlaceAndLeavesNothingElse) {
  const fs::path csv = dir_ / "out.csv";
  std::ofstream(csv) << "old\n";
  fs::permissions(csv, fs::perms(0640));
  {
    OutputFile out(csv.string(), options_);
    out.stream() << "new\n";
    out.flush();
    EXPECT_EQ(read_text(csv), "old\n");
    expect_temporary_while_open(dir_);
    out.commit();
  }
  EXPECT_EQ(read_text(csv), "new\n");
  EXPECT_EQ(fs::status(csv).permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"out.csv"});

  const fs::path fresh = dir_ / "fresh.csv";
  {
    OutputFile out(fresh.string(), options_);
    out.stream() << "rows\n";
    out.flush();
    EXPECT_FALSE(fs::exists(fresh));
    out.commit();
  }
  EXPECT_EQ(read_text(fresh), "rows\n");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"fresh.csv", "out.csv"}));
}

// Given up without commit(), after a write that failed (the file size limit:
// EFBIG), or with its directory renamed under it: the old file as it was and
// nothing beside it.
TEST_P(OutputFileTest, NothingIsLeftWithoutCommit) {
  struct Case {
    std::string name;
    std::function<void(OutputFile&)> run;  // may throw OutputError
    bool rename_directory = false;
  };
  const std::string block(std::size_t{1} << 20, 'x');
  const std::vector<Case> cases = {
      {"given up", [](OutputFile& out) { out.stream() << "half a row"; }},
      {"a failed write",
       [&](OutputFile& out) {
         // A file may grow to 64 KiB; SIGXFSZ is ignored so that the write
         // fails with EFBIG.
         struct sigaction ignore {
         }, old{};
         ignore.sa_handler = SIG_IGN;
         ::sigaction(SIGXFSZ, &ignore, &old);
         rlimit saved{};
         ::getrlimit(RLIMIT_FSIZE, &saved);
         const rlimit small{std::uint64_t{64} << 10, saved.rlim_max};
         ::setrlimit(RLIMIT_FSIZE, &small);
         std::string error;
         try {
           out.stream() << block;
           out.commit();
         } catch (const OutputError& e) {
           error = e.what();
         }
         ::setrlimit(RLIMIT_FSIZE, &saved);
         ::sigaction(SIGXFSZ, &old, nullptr);
         EXPECT_NE(error.find("File too large"), std::string::npos) << error;
       }},
      {"the directory renamed", [](OutputFile& out) { out.stream() << "rows\n"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    const fs::path csv = dir_ / "out.csv";
    const fs::path moved = dir_.string() + ".moved";
    std::ofstream(csv) << "old\n";
    {
      OutputFile out(csv.string(), options_);
      if (c.rename_directory) fs::rename(dir_, moved);
      c.run(out);
      expect_temporary_while_open(c.rename_directory ? moved : dir_);
    }
    const fs::path now = c.rename_directory ? moved : dir_;
    EXPECT_EQ(read_text(now / "out.csv"), "old\n");
    EXPECT_EQ(entries(now), std::vector<std::string>{"out.csv"});
    fs::remove_all(now);
  }
}

// The directory renamed before commit(): the file is put in place where the
// directory is now.
TEST_P(OutputFileTest, CommitFollowsARenamedDirectory) {
  const fs::path csv = dir_ / "out.csv";
  const fs::path moved = dir_.string() + ".moved";
  std::ofstream(csv) << "old\n";
  {
    OutputFile out(csv.string(), options_);
    out.stream() << "new\n";
    fs::rename(dir_, moved);
    out.commit();
  }
  EXPECT_EQ(read_text(moved / "out.csv"), "new\n");
  EXPECT_EQ(entries(moved), std::vector<std::string>{"out.csv"});
  fs::remove_all(moved);
}

// SIGTERM while a contained run is under way ends the process by that
// signal, and the temporary file goes with it.
TEST_P(OutputFileTest, SigtermDuringAContainedRunLeavesNothing) {
  const fs::path csv = dir_ / "out.csv";
  std::ofstream(csv) << "old\n";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    OutputFile out(csv.string(), options_);
    out.stream() << "rows\n";
    out.flush();
    vorsa::contain::Options options;
    options.time_limit = std::chrono::seconds(30);
    vorsa::contain::run(
        [&] {
          (void)!::write(ready[1], "r", 1);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          return std::string();
        },
        options);
    ::_exit(0);  // not reached: SIGTERM ends it first
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the contained run did not start";
  ::close(ready[0]);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(read_text(csv), "old\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"out.csv"});
}

INSTANTIATE_TEST_SUITE_P(Both, OutputFileTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "unnamed_file" : "named_temporary_file"; });

}  // namespace
