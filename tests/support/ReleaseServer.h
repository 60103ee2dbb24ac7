#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace orvessa::test {

// The release service on 127.0.0.1 for the updater's tests (tests/tools/release_server.py):
// API answers, redirects, HTML pages, 404s and asset files, each route set by the test.
class ReleaseServer {
 public:
  ReleaseServer();

  // "http://127.0.0.1:{port}"
  std::string base() const;
  // Answers `path` (with its query) from now on with `route` (see the script for its keys).
  void route(const std::string& path, nlohmann::json route);
  void json(const std::string& path, const nlohmann::json& body, int status = 200);
  void file(const std::string& path, const std::filesystem::path& file, bool slow = false);
  // Every request so far: path, "accept" and "authorization" (null when absent).
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> requestedPaths() const;
  void clearRequests();

 private:
  void writeRoutes();

  TempDir folder_;
  nlohmann::json routes_ = nlohmann::json::object();
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvessa::test
