/*
 * Appends diagnostic lines to one file, keeping an open descriptor between lines and moving the
 * file to its ".1" sibling once it reaches the rotation size, so at most two files exist. Each
 * write checks the cached file's size, then falls back to reopening or creating it; a failure
 * drops the line.
 */
#include "control/DiagLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "control/WriteAll.h"

namespace orvessa {

DiagLogFile::DiagLogFile(std::filesystem::path logPath)
    : logPath_(std::move(logPath)), rotatedLogPath_(logPath_.string() + ".1") {}

DiagLogFile::~DiagLogFile() { closeHandle(); }

void DiagLogFile::closeHandle() {
  if (cachedHandle_ >= 0) ::close(cachedHandle_);
  cachedHandle_ = -1;
}

void DiagLogFile::writeLine(std::string_view bytes) {
  if (cachedHandle_ >= 0) {
    // The size comes from the file itself, not from a count kept here; at 5,242,880 bytes or more
    // the line goes to a fresh file.
    const off_t end = ::lseek(cachedHandle_, 0, SEEK_END);
    if (end >= 0 && static_cast<std::uint64_t>(end) < rotationSize) {
      if (append(cachedHandle_, bytes)) return;
      closeHandle();
    } else {
      closeHandle();
      // A failed seek only drops the handle, since rotation needs a known size.
      if (end >= 0) rotate();
    }
  }

  std::error_code error;
  if (!std::filesystem::exists(logPath_, error)) {
    createWith(bytes);
    return;
  }
  const int handle = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (handle < 0) return;  // the line is lost
  const off_t end = ::lseek(handle, 0, SEEK_END);
  if (end >= 0 && static_cast<std::uint64_t>(end) >= rotationSize) {
    ::close(handle);
    rotate();
    createWith(bytes);
    return;
  }
  cachedHandle_ = handle;
  append(cachedHandle_, bytes);
}

bool DiagLogFile::append(int fd, std::string_view bytes) {
  if (beforeWrite_) beforeWrite_();
  return writeAll(fd, bytes);
}

void DiagLogFile::rotate() {
  std::error_code ignored;
  std::filesystem::remove(rotatedLogPath_, ignored);
  std::filesystem::rename(logPath_, rotatedLogPath_, ignored);
}

void DiagLogFile::createWith(std::string_view bytes) {
  // On a fresh Linux account the state folder usually does not exist yet; without it every
  // line would be lost, so it is made here.
  std::error_code ignored;
  std::filesystem::create_directories(logPath_.parent_path(), ignored);
  const int handle = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (handle < 0) return;
  cachedHandle_ = handle;
  if (!append(cachedHandle_, bytes)) closeHandle();
}

}  // namespace orvessa
