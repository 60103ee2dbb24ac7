#include "system/ReleaseArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace orvessa::ReleaseArchive {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

constexpr int secureFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                            ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM;

// Counts how far below the folder a relative path goes, component by component; negative means
// it left the folder on the way.
bool staysInside(const std::filesystem::path& relative, int startDepth) {
  int depth = startDepth;
  for (const auto& part : relative) {
    const auto name = part.string();
    if (name.empty() || name == ".") continue;
    depth += name == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

std::optional<std::string> copyData(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return std::nullopt;
    if (status != ARCHIVE_OK) return archive_error_string(in);
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return archive_error_string(out);
    }
  }
}

std::optional<std::string> checkEntry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || !isContainedPath(name)) {
    return std::string("unsafe path ") + (name ? name : "(none)");
  }
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    if (!isContainedPath(hardlink)) return std::string("unsafe link ") + name;
    return std::nullopt;
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return std::nullopt;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !isContainedLink(name, target)) {
        return std::string("unsafe link ") + name;
      }
      return std::nullopt;
    }
    default:
      return std::string("unsupported entry ") + name;
  }
}

}  // namespace

bool isContainedPath(const std::string& entry) {
  if (entry.empty() || entry.front() == '/') return false;
  const std::filesystem::path path(entry);
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

bool isContainedLink(const std::string& entry, const std::string& target) {
  if (!isContainedPath(entry) || target.empty() || target.front() == '/') return false;
  const std::filesystem::path folder = std::filesystem::path(entry).parent_path();
  int depth = 0;
  for (const auto& part : folder) {
    if (!part.empty() && part != ".") ++depth;
  }
  return staysInside(target, depth);
}

std::optional<std::string> extract(const std::filesystem::path& archivePath,
                                   const std::filesystem::path& destination) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_write_disk_set_options(out.get(), secureFlags);
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return archive_error_string(in.get());
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return archive_error_string(in.get());
    if (auto problem = checkEntry(entry)) return problem;
    // Checked as written in the archive; written below the destination.
    archive_entry_set_pathname(entry, (destination / archive_entry_pathname(entry)).c_str());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return archive_error_string(out.get());
    }
    if (archive_entry_size(entry) > 0 || archive_entry_filetype(entry) == AE_IFREG) {
      if (auto problem = copyData(in.get(), out.get())) return problem;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return archive_error_string(out.get());
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_error_string(out.get());
  return std::nullopt;
}

}  // namespace orvessa::ReleaseArchive
