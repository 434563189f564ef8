#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <streambuf>

#include "cli_common.h"

namespace vorsa::cli {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void write_fd(int fd, const char* p, std::size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OutputError("cannot write " + what + ": " + std::strerror(errno));
    if (n == 0) throw OutputError("cannot write " + what + ": the write wrote nothing");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

int make_temp(std::string& pattern) {
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  return fd;
}

}  // namespace

// A stream buffer over a file descriptor whose every write is checked.
class OutputFile::Buffer : public std::streambuf {
 public:
  Buffer(int fd, std::string what) : fd_(fd), what_(std::move(what)) { setp(data_, data_ + sizeof data_); }
  void drain() {
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    setp(data_, data_ + sizeof data_);
    write_fd(fd_, data_, n, what_);
  }

 protected:
  int_type overflow(int_type c) override {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  int fd_;
  std::string what_;
  char data_[1 << 16];
};

OutputFile::OutputFile(fs::path target, bool by_name) : target_(std::move(target)) {
  const std::string what = quoted(target_);
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw OutputError("cannot write " + what + ": it is a directory");
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw OutputError("cannot write " + what + ": " + std::strerror(errno));
    ::fcntl(fd_, F_SETFL, 0);
  } else {
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    std::string name = target_.filename().string();
    for (char& c : name)
      if (c == '%') c = '_';
    std::string pattern = (dir / ("." + name + ".vorsa-XXXXXX")).string();
    fd_ = make_temp(pattern);
    if (fd_ < 0) throw OutputError("cannot write " + what + ": cannot create a file in " + quoted(dir) + ": " + std::strerror(errno));
    temp_ = pattern;
    // Keep the mode a plain create would give.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, exists ? (st.st_mode & 07777) : (0666 & ~mask));
  }
  if (by_name && temp_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "vorsa-output-XXXXXX").string();
    const int fd = make_temp(pattern);
    if (fd < 0) {
      const int e = errno;
      ::close(fd_);
      if (!temp_.empty()) ::unlink(temp_.c_str());
      throw OutputError("cannot make a temporary file for " + what + " in $TMPDIR: " + std::strerror(e));
    }
    ::close(fd);
    library_ = pattern;
  }
  on_signal_ = std::make_unique<contain::CleanupOnSignal>([this] {
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    if (!library_.empty()) ::unlink(library_.c_str());
  });
  buffer_ = std::make_unique<Buffer>(fd_, what);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  stream_->exceptions(std::ios::badbit);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  if (!library_.empty()) ::unlink(library_.c_str());
}

std::ostream& OutputFile::stream() { return *stream_; }

void OutputFile::write(std::span<const char> bytes) { stream_->write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }

void OutputFile::flush() {
  try {
    stream_->flush();
  } catch (const std::ios_base::failure&) {
  }
  buffer_->drain();  // rethrows the write's own error, with its reason
}

const fs::path& OutputFile::path_for_library() const { return temp_.empty() ? library_ : temp_; }

void OutputFile::commit() {
  const std::string what = quoted(target_);
  flush();
  if (!library_.empty()) {  // copy what the library wrote into the in-place target
    const int in = ::open(library_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw OutputError("cannot read back the temporary file for " + what + ": " + std::strerror(errno));
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      try {
        write_fd(fd_, chunk, static_cast<std::size_t>(n), what);
      } catch (...) {
        ::close(in);
        throw;
      }
    }
    ::close(in);
  }
  if (!temp_.empty() && ::fsync(fd_) != 0) throw OutputError("cannot write " + what + ": " + std::strerror(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw OutputError("cannot write " + what + ": " + std::strerror(errno));
  if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0)
    throw OutputError("cannot put " + what + " in place: " + std::strerror(errno));
  committed_ = true;
}

void check_output_paths(const std::vector<OutputPath>& outputs, const std::vector<std::string>& inputs,
                        std::string_view stdout_taken) {
  auto same_file = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    // Not there yet: compare the paths as they would be made.
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
  };
  std::string on_stdout(stdout_taken);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    if (o.path.empty()) continue;
    if (o.path == "-") {
      if (!on_stdout.empty())
        throw UsageError(o.option + " -: stdout already carries " + on_stdout + "; give a file name");
      on_stdout = o.option + " -";
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(o.path, ec)) throw UsageError(o.option + " '" + o.path + "' is a directory; give a file name");
    for (const auto& in : inputs)
      if (!in.empty() && in != "-" && same_file(o.path, in))
        throw UsageError(o.option + " '" + o.path + "' names the input '" + in + "'; it would be overwritten");
    for (std::size_t k = 0; k < i; ++k)
      if (!outputs[k].path.empty() && outputs[k].path != "-" && same_file(o.path, outputs[k].path))
        throw UsageError(o.option + " and " + outputs[k].option + " name the same file '" + o.path + "'");
  }
}

void write_stdout(std::string_view text) { write_fd(1, text.data(), text.size(), "to stdout"); }

}  // namespace vorsa::cli
