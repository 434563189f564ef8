// The typed contained call's result frame, read as the untrusted input it is:
// every malformed frame is a MalformedResult (never a read past the bytes or
// an allocation the frame asks for), and a result past the limit ends the
// child as the module's doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "contained.h"

namespace {

using vorsa::contain::Ending;
using vorsa::contain::Failure;
using vorsa::contain::MalformedResult;
using vorsa::contain::ResultReader;
using vorsa::contain::ResultWriter;

std::string le64(std::int64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// A frame that must read as one integer and one text, or be refused.
struct Frame {
  const char* name;
  std::string bytes;
  bool reads;
};

TEST(ResultFrame, ReadsWhatWasWrittenAndRefusesEveryOtherFrame) {
  const std::string good = ResultWriter().integer(3).text("abc").take();
  const std::vector<Frame> frames = {
      {"as written", good, true},
      {"empty", "", false},
      {"a number cut short", good.substr(0, 7), false},
      {"a text cut short", good.substr(0, good.size() - 1), false},
      {"a byte left over", good + "x", false},
      {"a negative length", le64(3) + le64(-1), false},
      {"a length far past the frame", le64(3) + le64(std::int64_t{1} << 62) + "abc", false},
      {"the integer out of range", le64(9) + le64(3) + "abc", false},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    const auto read = [&] {
      ResultReader r(f.bytes);
      const auto n = r.integer(0, 4);
      const auto text = r.text();
      r.finish();
      return std::make_pair(n, text);
    };
    if (f.reads) {
      EXPECT_EQ(read(), std::make_pair(std::int64_t{3}, std::string("abc")));
    } else {
      EXPECT_THROW(read(), MalformedResult);
    }
  }
}

// A result that the caller's codec cannot read back is a Failure of its own
// ending, with the one sentence.
struct Small {
  std::int64_t value;
};

}  // namespace

template <>
struct vorsa::contain::Codec<Small> {
  static void write(ResultWriter& w, const Small& s) { w.integer(s.value); }
  static Small read(ResultReader& r) { return {r.integer(0, 3)}; }
};

namespace {

TEST(ContainedCall, HandsBackTheResultOrOneFailure) {
  EXPECT_EQ(vorsa::contain::call<Small>([] { return Small{2}; }).value, 2);
  try {
    (void)vorsa::contain::call<Small>([] { return Small{7}; });
    ADD_FAILURE() << "a result out of its range was accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.ending(), Ending::malformed);
    EXPECT_NE(std::string(f.what()).find("the module wrote into the tool's result pipe (7 where 0 to 3 is expected)"),
              std::string::npos)
        << f.what();
  }
}

// JSON handed back is parsed only to a depth the tool's own forms need, so
// that a deep one cannot grow the parser's stack.
TEST(ContainedCall, RefusesJsonNestedPastItsDepth) {
  const auto nested = [](int depth) {
    nlohmann::json j = 1;
    for (int i = 0; i < depth; ++i) j = nlohmann::json::array({j});
    return j;
  };
  EXPECT_EQ(vorsa::contain::call<nlohmann::json>([&] { return nested(10); }), nested(10));
  try {
    (void)vorsa::contain::call<nlohmann::json>([&] { return nested(100); });
    ADD_FAILURE() << "JSON 100 levels deep was accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.ending(), Ending::malformed) << f.what();
  }
}

// The work's own result past the limit is the tool's trouble, never blamed
// on the module; bytes in the pipe past what the frame announced are the
// module's doing, and end the child at once.
TEST(ContainedRun, TellsTheToolsLargeResultFromTheModulesFlood) {
  vorsa::contain::Options options;
  options.result_limit = 64;
  EXPECT_EQ(vorsa::contain::run([] { return std::string(64, 'x'); }, options).ending, Ending::returned);
  EXPECT_THROW(vorsa::contain::run([] { return std::string(65, 'x'); }, options), vorsa::contain::EnvironmentError);
  const auto flood = vorsa::contain::run(
      [] {
        // What the module could do: write into the result pipe (every pipe
        // it holds past stdout and stderr) before the work hands back.
        for (int fd = 3; fd < 64; ++fd) {
          struct stat s {};
          if (fstat(fd, &s) == 0 && S_ISFIFO(s.st_mode)) (void)!write(fd, "Rxxxxxxxxxxxxxxxxxxx", 20);
        }
        return std::string("ok");
      },
      options);
  EXPECT_EQ(flood.ending, Ending::malformed) << flood.result;
}

// What the worker reports of its progress reaches the parent while the run
// is under way and as it ends, each change once; what no progress can be
// (NaN, more done than the total, nothing to do) never does.
TEST(ContainedRun, HandsTheWorkersProgressOverAndNothingThatIsNone) {
  std::vector<std::pair<double, double>> seen;
  vorsa::contain::Options options;
  options.progress = [&](double done, double total) { seen.emplace_back(done, total); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto r = vorsa::contain::run(
      [&] {
        const std::pair<double, double> reports[] = {{nan, 10}, {5, 10},  {11, 10}, {-1, 10},
                                                     {1, 0},    {3, nan}, {10, 10}};
        for (const auto& [done, total] : reports) {
          vorsa::contain::report_progress(done, total);
          ::usleep(2 * 1000 * static_cast<useconds_t>(vorsa::contain::progress_period.count()));
        }
        return std::string("ok");
      },
      options);
  ASSERT_EQ(r.ending, Ending::returned);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(10.0, 10.0));
  for (const auto& [done, total] : seen) {
    EXPECT_TRUE((done == 5 || done == 10) && total == 10) << done << " of " << total;
  }
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A transient line marked shown is erased when a signal ends the process
// while no run is under way (in the handler), and not written at all when
// it was erased already.
TEST(TransientLine, IsErasedWhenASignalEndsTheProcessBetweenRuns) {
  for (const bool shown : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      vorsa::contain::TransientLine line(fds[1], "\r\x1b[K");
      line.mark_shown();
      (void)!::write(fds[1], "drawn", 5);
      if (!shown) line.erase();
      ::raise(SIGTERM);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string bytes;
    char buffer[64];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(bytes, "drawn\r\x1b[K") << (shown ? "erased by the handler" : "erased before the signal, once");
  }
}

}  // namespace
