#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "system/LoginStartManager.h"

namespace orvessa {

// One copy of the student per user and settings folder: two copies would share one preference
// file, one device ID and one lock state, and the second would listen on a port of the system's
// choosing that no teacher looks for. On a desktop that is one copy per session.
//
// The first copy holds an advisory lock on a file in the user's runtime folder ($XDG_RUNTIME_DIR,
// else a private folder of the user's in /tmp) and listens on a Unix socket beside it. The kernel
// drops the lock when its process ends, however it ends, so a copy that crashed leaves nothing
// that keeps a new one out: the socket file it left is simply replaced. A later copy finds the
// lock held and asks the running one, over the socket, to show its window.
//
// The serving thread answers only processes of the same user (SO_PEERCRED), one request at a time,
// each bounded by a short timeout.
class SingleInstance {
 public:
  // The exit status of a copy that found another one running (the login-start unit does not
  // restart after it).
  static constexpr int anotherCopyRunsStatus = LoginStartManager::anotherCopyRunsExitStatus;

  // The lock of this user's copies that keep their settings in `preferencesFile`.
  explicit SingleInstance(const std::filesystem::path& preferencesFile);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // This process is the only copy (also when no lock could be made at all: see `problem`).
  bool isFirst() const { return isFirst_; }
  // Why there is no lock (no private folder for it); the program then runs unguarded.
  const std::optional<std::string>& problem() const { return problem_; }

  // First copy: serves later copies from a thread of its own until `stopServing` or the end.
  // Started as early as possible, so a copy started a moment later finds it.
  void serve();
  void stopServing();
  // What answers a later copy's request, on the serving thread: "window" when a window is brought
  // forward, "headless" when this copy has none. Until one is set: "starting". Any thread; set
  // none before what it refers to goes.
  void setShowWindow(std::function<std::string()> showWindow);

  // Later copy: asks the running copy to bring its window forward; its answer, or none when it
  // did not answer within a second or two.
  std::optional<std::string> askToShowWindow() const;

 private:
  struct Server;
  bool isFirst_ = true;
  std::optional<std::string> problem_;
  std::filesystem::path socketPath_;
  int lockFd_ = -1;
  std::unique_ptr<Server> server_;
};

}  // namespace orvessa
