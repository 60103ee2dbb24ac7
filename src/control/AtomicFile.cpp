#include "control/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "control/WriteAll.h"

namespace orvessa::AtomicFile {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// Enough fresh names to get past any leftovers of writers killed before their rename.
constexpr int maxNameAttempts = 100;

std::filesystem::path temporarySibling(const std::filesystem::path& file) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The system's random source on every call: a generator state would be copied by fork(), and
  // parent and child would then try the same names.
  std::random_device random;
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp-";
  for (int count = 0; count < 6; ++count) name += letters[random() % (sizeof letters - 1)];
  return file.parent_path() / name;
}

// Calls `make` with fresh temporary names until one is not taken; the name made, or the error.
template <typename Make>
std::error_code makeTemporary(const std::filesystem::path& file, std::filesystem::path& made,
                              Make make) {
  for (int attempt = 0; attempt < maxNameAttempts; ++attempt) {
    made = temporarySibling(file);
    if (make(made)) return {};
    if (errno != EEXIST) return lastError();
  }
  return std::make_error_code(std::errc::file_exists);
}

// Gives `temporary` the name `file`, then makes the rename durable; on failure the temporary goes.
std::error_code moveIntoPlace(const std::filesystem::path& temporary,
                              const std::filesystem::path& file) {
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const auto error = lastError();
    ::unlink(temporary.c_str());
    return error;
  }
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace

std::error_code replaceContents(const std::filesystem::path& file, std::string_view bytes,
                                mode_t mode) {
  int fd = -1;
  std::filesystem::path temporary;
  if (auto error = makeTemporary(file, temporary, [&](const std::filesystem::path& name) {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        return fd >= 0;
      })) {
    return error;
  }
  std::error_code error;
  if (!writeAll(fd, bytes) || ::fsync(fd) != 0) error = lastError();
  if (::close(fd) != 0 && !error) error = lastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  return moveIntoPlace(temporary, file);
}

std::error_code replaceWithSymlink(const std::filesystem::path& link,
                                   const std::filesystem::path& target) {
  std::filesystem::path temporary;
  if (auto error = makeTemporary(link, temporary, [&](const std::filesystem::path& name) {
        return ::symlink(target.c_str(), name.c_str()) == 0;
      })) {
    return error;
  }
  return moveIntoPlace(temporary, link);
}

}  // namespace orvessa::AtomicFile
