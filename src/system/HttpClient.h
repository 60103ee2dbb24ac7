#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvessa {

// What one HTTP request brought back. `transportOK` is false when no complete answer arrived;
// `failure` then says whether it was the network, one of the request's limits, or a stop.
struct HttpResponse {
  enum class Failure {
    none,
    transport,  // no answer, or a broken one (`error` says why)
    tooLarge,   // the body passed `Limits::maxBytes`: abandoned there, nothing of it kept
    tooSlow,    // an answer under way stayed under the minimum rate, or passed the time limit
    stopped,    // the caller asked the transfer to end
  };

  bool transportOK = false;
  Failure failure = Failure::transport;
  long status = 0;
  std::string body;         // empty for a download, whose body went to its file
  std::string finalURL;     // after the redirects that were followed
  std::string contentType;  // the answer's Content-Type, as sent
  std::string error;        // why there was no answer
};

// Blocking HTTP(S) requests with libcurl, only to http:// and https:// addresses (redirects
// too), certificates verified. Whichever thread calls waits; nothing here touches a queue.
// Request headers are never logged: one of them may carry a token.
//
// Every request is bounded: its body by `maxBytes` (the transfer ends at the first byte over it,
// or at once when the answer declares a larger length), its time by `timeout` and by the minimum
// rate, so that no answer costs more memory, disk or time than its caller allowed.
class HttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Bytes received so far and the total (0 while unknown); false stops the transfer. Called at
  // least once a second while a transfer runs, data or not.
  using Progress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

  static constexpr std::chrono::seconds timeout{60};

  struct Limits {
    // The body's cap; every request names its own.
    std::uint64_t maxBytes = 0;
    // The whole transfer; zero for none (a download, which only the minimum rate bounds).
    std::chrono::seconds timeout = HttpClient::timeout;
    // Slower than this over `slowWindow` ends the transfer; zero for no such rule.
    std::uint32_t minimumBytesPerSecond = 0;
    std::chrono::seconds slowWindow{0};
  };

  // The answer of a GET: status, body, final address.
  static HttpResponse get(const std::string& url, const Headers& headers, bool followRedirects,
                          const Limits& limits, const Progress& progress = {});
  // A GET whose body goes to `file` (created or truncated), redirects followed. A transfer that
  // does not end well removes the file.
  static HttpResponse download(const std::string& url, const std::filesystem::path& file,
                               const Limits& limits, const Progress& progress);
};

}  // namespace orvessa
