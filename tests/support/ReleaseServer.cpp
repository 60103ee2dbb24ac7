/*
 * Runs tests/tools/release_server.py as a child process that reads its routes from routes.json,
 * writes its port to a file, and logs each request as a line of JSON. The constructor writes the
 * routes file before starting the script and waits for the port file; each later route change
 * rewrites the whole file, and requests() reads the log back.
 */
#include "support/ReleaseServer.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvessa::test {

ReleaseServer::ReleaseServer() {
  writeRoutes();
  const auto portFile = folder_ / "port";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"python3", ORVESSA_SOURCE_DIR "/tests/tools/release_server.py",
                               (folder_ / "routes.json").string(), portFile.string(),
                               (folder_ / "requests.log").string()},
      (folder_ / "server.out").string());
  // Polls every 10 ms for up to 20 seconds before giving up with an exception.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(portFile)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the release server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(portFile);
  int port = 0;
  in >> port;
  port_ = static_cast<std::uint16_t>(port);
}

std::string ReleaseServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReleaseServer::writeRoutes() {
  const auto temporary = folder_ / "routes.json.tmp";
  // Writing a temporary file and renaming it over routes.json means the server only ever finds a
  // complete file, old or new.
  std::ofstream(temporary) << routes_.dump();
  std::filesystem::rename(temporary, folder_ / "routes.json");
}

void ReleaseServer::route(const std::string& path, nlohmann::json route) {
  routes_[path] = std::move(route);
  writeRoutes();
}

void ReleaseServer::json(const std::string& path, const nlohmann::json& body, int status) {
  route(path, {{"status", status}, {"type", "application/json"}, {"body", body.dump()}});
}

void ReleaseServer::file(const std::string& path, const std::filesystem::path& file, bool slow) {
  route(path, {{"status", 200}, {"type", "application/octet-stream"}, {"file", file.string()},
               {"slow", slow}});
}

std::vector<nlohmann::json> ReleaseServer::requests() const {
  std::vector<nlohmann::json> result;
  std::ifstream in(folder_ / "requests.log");
  // Each line must be valid JSON, since parse throws otherwise; a missing log gives an empty list,
  // which is what clearRequests leads to.
  for (std::string line; std::getline(in, line);) result.push_back(nlohmann::json::parse(line));
  return result;
}

std::vector<std::string> ReleaseServer::requestedPaths() const {
  std::vector<std::string> paths;
  for (const auto& request : requests()) paths.push_back(request["path"]);
  return paths;
}

void ReleaseServer::clearRequests() {
  std::error_code ignored;
  std::filesystem::remove(folder_ / "requests.log", ignored);
}

}  // namespace orvessa::test
