/*
 * Reads the kernel's evdev nodes. It lists the event nodes in a folder, opens each one
 * non-blocking, and reads its name and capability bits once at construction. It looks up a
 * device's seat in udev's record for that device number. An inotify watch on the folder is the
 * change descriptor the guard polls, and `drainChanges` empties it without reading the notices.
 * Each `EvdevDevice` owns its descriptor and closes it when destroyed.
 */
#include "inputguard/EvdevDeviceLayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace orvessa {
namespace {

// udev's record of one device holds a few dozen lines; no more are read than a record can hold.
constexpr int maxUdevRecordLines = 1024;

// EVIOCGBIT fills bytes; the bitsets want bits.
template <std::size_t N>
void readBits(int fd, unsigned long request, std::bitset<N>& bits) {
  unsigned char bytes[(N + 7) / 8] = {};
  if (::ioctl(fd, request, bytes) < 0) return;
  // Bit i lives in byte i/8 at position i%8, so bit 17 is bit 1 of byte 2; when the ioctl fails
  // the bitset is left as it was.
  for (std::size_t i = 0; i < N; ++i) {
    if (bytes[i / 8] & (1u << (i % 8))) bits.set(i);
  }
}

class EvdevDevice : public InputDevice {
 public:
  EvdevDevice(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
    char name[256] = {};
    // One byte more than the length asked for is kept zero, so the name stays null-terminated.
    if (::ioctl(fd_, EVIOCGNAME(sizeof name - 1), name) >= 0) name_ = name;
    readBits(fd_, EVIOCGBIT(0, EV_CNT / 8 + 1), capabilities_.events);
    readBits(fd_, EVIOCGBIT(EV_KEY, KEY_CNT / 8 + 1), capabilities_.keys);
    readBits(fd_, EVIOCGBIT(EV_REL, REL_CNT / 8 + 1), capabilities_.relative);
    readBits(fd_, EVIOCGBIT(EV_ABS, ABS_CNT / 8 + 1), capabilities_.absolute);
    readBits(fd_, EVIOCGBIT(EV_SW, SW_CNT / 8 + 1), capabilities_.switches);
    readBits(fd_, EVIOCGPROP(INPUT_PROP_CNT / 8 + 1), capabilities_.properties);
  }
  ~EvdevDevice() override { ::close(fd_); }

  const std::string& path() const override { return path_; }
  const std::string& name() const override { return name_; }
  const InputCapabilities& capabilities() const override { return capabilities_; }
  int setGrabbed(bool grabbed) override {
    return ::ioctl(fd_, EVIOCGRAB, grabbed ? 1 : 0) == 0 ? 0 : errno;
  }
  int fd() const override { return fd_; }

  bool readKeys(std::vector<KeyEvent>& keys) override {
    input_event events[64];
    for (;;) {
      const ssize_t got = ::read(fd_, events, sizeof events);
      // The node is non-blocking, so EAGAIN means every waiting event has been read. EINTR also
      // returns true and leaves the rest for the next poll. Any other error, as when the device is
      // unplugged, reports it gone.
      if (got < 0) return errno == EAGAIN || errno == EINTR;
      if (got == 0) return false;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(input_event); ++i) {
        // Keyboard keys only: buttons of mice and pens are no text.
        if (events[i].type == EV_KEY && events[i].code < BTN_MISC) {
          keys.push_back({events[i].code, events[i].value});
        }
      }
    }
  }

 private:
  std::string path_;
  std::string name_;
  int fd_;
  InputCapabilities capabilities_;
};

}  // namespace

EvdevDeviceLayer::EvdevDeviceLayer(std::string folder, std::string udevData)
    : folder_(std::move(folder)), udevData_(std::move(udevData)) {
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without a working watch `changeFd` reports -1, and new devices are found only by the guard's
  // timed rescans.
  if (watch_ >= 0 && ::inotify_add_watch(watch_, folder_.c_str(), IN_CREATE | IN_ATTRIB) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
}

EvdevDeviceLayer::~EvdevDeviceLayer() {
  if (watch_ >= 0) ::close(watch_);
}

std::vector<std::string> EvdevDeviceLayer::list() {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return paths;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "event", 5) == 0) paths.push_back(folder_ + "/" + entry->d_name);
  }
  ::closedir(dir);
  // The order is by string, so event10 comes before event2; names not starting with "event" were
  // skipped.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::unique_ptr<InputDevice> EvdevDeviceLayer::open(const std::string& path, int& error) {
  // O_NONBLOCK lets `readKeys` read until EAGAIN instead of blocking the guard's single thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return std::make_unique<EvdevDevice>(path, fd);
}

std::string EvdevDeviceLayer::seatOf(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0 || !S_ISCHR(facts.st_mode)) return defaultSeat;
  // The device number picks the record: device 13:67 gives <udevData>/c13:67. A missing file
  // yields no line and falls through to the default seat.
  const std::string record = udevData_ + "/c" + std::to_string(major(facts.st_rdev)) + ":" +
                             std::to_string(minor(facts.st_rdev));
  std::ifstream file(record);
  std::string line;
  for (int lines = 0; lines < maxUdevRecordLines && std::getline(file, line); ++lines) {
    constexpr std::string_view key = "E:ID_SEAT=";
    // The line must be longer than the key, so an empty ID_SEAT value also counts as the default
    // seat.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return defaultSeat;
}

void EvdevDeviceLayer::drainChanges() {
  char buffer[4096];
  // Reads until the non-blocking descriptor has nothing left; the notices themselves are
  // discarded.
  while (watch_ >= 0 && ::read(watch_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace orvessa
