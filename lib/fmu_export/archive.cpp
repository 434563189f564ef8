/*
 * Builds a zip archive wholly in memory and returns its bytes. A growable libzip buffer serves as
 * the archive's file: entries are registered one by one, closing the archive compresses them into
 * the buffer, and the buffer is then opened again and copied into a string. The buffer has to
 * outlive the archive for that last step, so it is held separately. Failures become
 * std::runtime_error.
 */
#include "archive.h"

#include <fmt/format.h>
#include <zip.h>

#include <memory>
#include <stdexcept>

namespace vorsa::fmu_export {

namespace {

// 2000-01-01 00:00:00 UTC: every entry's time stamp.
constexpr time_t fixed_time = 946684800;

std::runtime_error zip_failure(const char* what, zip_error_t* error) {
  return std::runtime_error(fmt::format("cannot make the archive: {}: {}", what, zip_error_strerror(error)));
}

struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

std::string zip_archive(const std::vector<ArchiveEntry>& entries, int level) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw zip_failure("a buffer", &error);
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) throw zip_failure("opening", &error);
  zip_source_keep(buffer.get());  // the archive's close must leave it to us
  for (const auto& e : entries) {
    // The last argument, 0, leaves the bytes with the entry. libzip reads them when zip_close
    // runs, so entries must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
    if (!source) {
      zip_discard(archive);
      throw std::runtime_error(fmt::format("cannot make the archive: {}: {}", e.name, zip_strerror(archive)));
    }
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds.
      zip_source_free(source);
      // The message belongs to the archive, so it is copied before the discard frees it.
      const std::string why = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error(fmt::format("cannot make the archive: {}: {}", e.name, why));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Zip keeps a Unix mode in the upper 16 bits of the attributes; the leading 0100000 marks a
    // regular file.
    const zip_uint32_t mode = (e.executable ? 0100755u : 0100644u) << 16;
    if (zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, mode) != 0 ||
        zip_file_set_mtime(archive, i, fixed_time, 0) != 0 ||
        zip_set_file_compression(archive, i, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, e.stored ? 0 : level) != 0) {
      const std::string why = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error(fmt::format("cannot make the archive: {}: {}", e.name, why));
    }
  }
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error(fmt::format("cannot make the archive: {}", why));
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) || zip_source_open(buffer.get()) != 0)
    throw zip_failure("reading it back", zip_source_error(buffer.get()));
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
    throw zip_failure("reading it back", zip_source_error(buffer.get()));
  return bytes;
}

}  // namespace vorsa::fmu_export
