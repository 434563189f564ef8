#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <streambuf>

#include "inputs.h"

namespace vorsa::output {

namespace fs = std::filesystem;
using inputs::UsageError;

namespace {

std::string in_quotes(const std::string& p) { return "'" + p + "'"; }

// Symbolic links followed, as the kernel follows them.
constexpr int max_links = 40;

void write_fd(int fd, const char* p, std::size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t n = contain::write_without_sigpipe(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OutputError("cannot write " + what + ": " + std::strerror(errno));
    if (n == 0) throw OutputError("cannot write " + what + ": the write wrote nothing");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A descriptor moved above 0, 1 and 2 (which may be closed when the tool
// starts, and which the contained child replaces with its own pipes).
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

bool same_file_as(int fd, const struct stat& st) {
  struct stat out {};
  return ::fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// `path` with every symbolic link in its last component followed, to the
// name of the file it finally names (which may not exist yet). Links in the
// directories above are left to the kernel.
std::string follow_links(std::string path, const std::string& what) {
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (followed == max_links) throw OutputError("cannot write " + what + ": " + std::strerror(ELOOP));
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0)
      throw OutputError("cannot write " + what + ": cannot read the link " + in_quotes(path) + ": " +
                        std::strerror(errno));
    if (static_cast<std::size_t>(n) >= link.size())
      throw OutputError("cannot write " + what + ": the link " + in_quotes(path) + " is too long");
    link.resize(static_cast<std::size_t>(n));
    const fs::path at(path);
    path = link.front() == '/' || !at.has_parent_path() ? link : (at.parent_path() / link).string();
  }
}

// ".NAME.vorsa-XXXXXX" with random letters: NAME shortened so that the whole
// is at most NAME_MAX bytes, '%' made '_'.
std::string temporary_name(const std::string& name) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::string_view suffix = ".vorsa-";
  constexpr std::size_t random_letters = 6;
  std::string base = name.substr(0, NAME_MAX - 1 - suffix.size() - random_letters);
  for (char& c : base)
    if (c == '%') c = '_';
  unsigned char bytes[random_letters];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(std::time(nullptr)) ^
                      reinterpret_cast<std::uintptr_t>(&base);
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  std::string out = "." + base + std::string(suffix);
  for (unsigned char b : bytes) out += letters[b % (sizeof letters - 1)];
  return out;
}

// Tries a few fresh temporary names in `dir_fd`: `make(name)` returns 0, or
// an errno value; EEXIST means try another name. Returns the name used.
template <class Make>
std::string with_fresh_name(const std::string& name, Make make, int& error) {
  constexpr int attempts = 100;
  for (int i = 0; i < attempts; ++i) {
    std::string temp = temporary_name(name);
    error = make(temp);
    if (error != EEXIST) return error == 0 ? temp : std::string();
  }
  return {};
}

}  // namespace

bool names_stdout(const std::string& path) {
  if (path == "-") return true;
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && same_file_as(STDOUT_FILENO, st);
}

// A stream buffer over a file descriptor whose every write is checked.
class OutputFile::Buffer : public std::streambuf {
 public:
  Buffer(int fd, std::string what) : fd_(fd), what_(std::move(what)) { setp(data_, data_ + sizeof data_); }
  void drain() {
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    setp(data_, data_ + sizeof data_);
    write_fd(fd_, data_, n, what_);
    check_written(false);
  }
  // In a contained child the descriptor is a pipe to the parent, which
  // writes the file: its failure is this write's, and `settle` waits for it
  // to have written everything.
  void check_written(bool settle) {
    if (const int e = contain::written_here_error(fd_, settle))
      throw OutputError("cannot write " + what_ + ": " + std::strerror(e));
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

OutputFile::OutputFile(std::string target, OutputFileOptions options) : target_(std::move(target)) {
  const std::string what = target_ == "-" ? "to stdout" : in_quotes(target_);
  struct stat st {};
  const bool exists = target_ != "-" && ::stat(target_.c_str(), &st) == 0;
  if (target_ == "-" || (exists && (same_file_as(STDOUT_FILENO, st) || same_file_as(STDERR_FILENO, st)))) {
    kind_ = Kind::stream;
    stream_fd_ = target_ == "-" || same_file_as(STDOUT_FILENO, st) ? STDOUT_FILENO : STDERR_FILENO;
    fd_ = ::fcntl(stream_fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd_ < 0) throw OutputError("cannot write " + what + ": " + std::strerror(errno));
  } else if (exists && S_ISDIR(st.st_mode)) {
    throw OutputError("cannot write " + what + ": it is a directory");
  } else if (exists && !S_ISREG(st.st_mode)) {
    kind_ = Kind::in_place;
    fd_ = above_standard(::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd_ < 0) throw OutputError("cannot write " + what + ": " + std::strerror(errno));
    ::fcntl(fd_, F_SETFL, 0);
  } else {
    open_replacement(follow_links(target_, what), exists, exists ? (st.st_mode & 07777) : 0666, options.unnamed_file);
  }
  if (!temp_name_.empty())
    on_signal_ = std::make_unique<contain::CleanupOnSignal>([this] { remove_named_temporary(); });
  written_ = std::make_unique<contain::WrittenHere>(fd_);
  buffer_ = std::make_unique<Buffer>(fd_, what);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  stream_->exceptions(std::ios::badbit);
}

void OutputFile::open_replacement(const std::string& resolved, bool exists, unsigned mode, bool unnamed_file) {
  const std::string what = in_quotes(target_);
  const fs::path p(resolved);
  name_ = p.filename().string();
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  if (name_.empty() || name_ == "." || name_ == "..") throw OutputError("cannot write " + what + ": it is a directory");
  dir_fd_ = above_standard(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd_ < 0)
    throw OutputError("cannot write " + what + ": cannot open the directory " + in_quotes(dir) + ": " +
                      std::strerror(errno));
  target_existed_ = exists;
  // An existing file's mode is kept; a new one gets 0666 less the umask,
  // which both opens below apply.
  fd_ = -1;
  errno = EOPNOTSUPP;  // what a file system without unnamed files says
  if (unnamed_file)
    fd_ = above_standard(::openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, exists ? mode : 0666));
  anonymous_ = fd_ >= 0;
  if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    const int e = errno;
    ::close(dir_fd_);
    dir_fd_ = -1;
    throw OutputError("cannot write " + what + ": cannot create a file in " + in_quotes(dir) + ": " + std::strerror(e));
  }
  if (fd_ < 0) {
    int error = 0;
    temp_name_ = with_fresh_name(
        name_,
        [&](const std::string& temp) {
          fd_ = ::openat(dir_fd_, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, exists ? mode : 0666);
          if (fd_ < 0) return errno;
          fd_ = above_standard(fd_);
          if (fd_ < 0) {
            const int e = errno;
            ::unlinkat(dir_fd_, temp.c_str(), 0);
            return e == EEXIST ? EMFILE : e;
          }
          return 0;
        },
        error);
    if (fd_ < 0) {
      ::close(dir_fd_);
      dir_fd_ = -1;
      throw OutputError("cannot write " + what + ": cannot create a file in " + in_quotes(dir) + ": " +
                        std::strerror(error));
    }
  }
  if (exists) ::fchmod(fd_, mode);  // past the umask, as the file was
}

void OutputFile::remove_named_temporary() noexcept {
  if (!committed_ && !temp_name_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

OutputFile::~OutputFile() {
  written_.reset();
  if (fd_ >= 0) ::close(fd_);
  remove_named_temporary();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::ostream& OutputFile::stream() { return *stream_; }

void OutputFile::write(std::span<const char> bytes) {
  stream_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void OutputFile::flush() {
  try {
    stream_->flush();
  } catch (const std::ios_base::failure&) {
  }
  buffer_->drain();  // rethrows the write's own error, with its reason
  buffer_->check_written(true);
}

void OutputFile::commit() {
  const std::string what = kind_ == Kind::stream && target_ == "-" ? "to stdout" : in_quotes(target_);
  flush();
  // What a contained child wrote went through this process, which may have
  // failed to write it after the child was done.
  if (const int e = written_ ? written_->error() : 0)
    throw OutputError("cannot write " + what + ": " + std::strerror(e));
  written_.reset();
  if (kind_ == Kind::replace && ::fsync(fd_) != 0)
    throw OutputError("cannot write " + what + ": " + std::strerror(errno));
  bool linked_as_target = false;
  if (anonymous_) {
    // A name for the unnamed file: the target's own when there was none (so
    // nothing else ever appears), else a temporary one renamed over it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const auto link_as = [&](const std::string& name) {
      if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      if (errno == EEXIST) return EEXIST;
      // No /proc: the descriptor itself, which needs CAP_DAC_READ_SEARCH.
      return ::linkat(fd_, "", dir_fd_, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    };
    int error = target_existed_ ? EEXIST : link_as(name_);
    linked_as_target = error == 0;
    if (error == EEXIST) {
      temp_name_ = with_fresh_name(name_, link_as, error);
      if (temp_name_.empty()) throw OutputError("cannot put " + what + " in place: " + std::strerror(error));
      on_signal_ = std::make_unique<contain::CleanupOnSignal>([this] { remove_named_temporary(); });
    } else if (error != 0) {
      throw OutputError("cannot put " + what + " in place: " + std::strerror(error));
    }
    anonymous_ = false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    if (linked_as_target) ::unlinkat(dir_fd_, name_.c_str(), 0);  // there was no file of that name
    throw OutputError("cannot write " + what + ": " + std::strerror(e));
  }
  if (!temp_name_.empty() && ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0)
    throw OutputError("cannot put " + what + " in place: " + std::strerror(errno));
  committed_ = true;
}

void check_output_paths(const std::vector<OutputPath>& outputs, const std::vector<std::string>& inputs,
                        std::string_view stdout_taken) {
  // Not there yet: the paths compared as they would be made, through links
  // that name what is not there yet. (A loop of links is refused when the
  // file is opened.)
  const auto as_made = [](const std::string& p) {
    std::error_code ec;
    std::string followed = p;
    try {
      followed = follow_links(p, p);
    } catch (const OutputError&) {
    }
    auto made = fs::weakly_canonical(followed, ec);
    return ec ? fs::path(p) : made;
  };
  auto same_file = [&](const std::string& a, const std::string& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return as_made(a) == as_made(b);
  };
  std::string on_stdout(stdout_taken);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    if (o.path.empty()) continue;
    const std::string named = o.option + (o.path == "-" ? " -" : " '" + o.path + "'");
    if (names_stdout(o.path)) {
      if (!on_stdout.empty())
        throw UsageError(named + ": stdout already carries " + on_stdout +
                         "; two outputs on one file: give a file name");
      on_stdout = named;
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(o.path, ec)) throw UsageError(named + " is a directory; give a file name");
    for (const auto& in : inputs)
      if (!in.empty() && in != "-" && same_file(o.path, in))
        throw UsageError(named + " names the input '" + in + "'; it would be overwritten");
    for (std::size_t k = 0; k < i; ++k)
      if (!outputs[k].path.empty() && outputs[k].path != "-" && same_file(o.path, outputs[k].path))
        throw UsageError(o.option + " and " + outputs[k].option + " name the same file '" + o.path + "'");
  }
}

void write_stdout(std::string_view text) { write_fd(1, text.data(), text.size(), "to stdout"); }

}  // namespace vorsa::output
