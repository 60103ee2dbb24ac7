#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvessa {

// What one HTTP request brought back. `transportOK` is false when no answer arrived at all.
struct HttpResponse {
  bool transportOK = false;
  long status = 0;
  std::string body;         // empty for a download, whose body went to its file
  std::string finalURL;     // after the redirects that were followed
  std::string contentType;  // the answer's Content-Type, as sent
  std::string error;        // why there was no answer
};

// Blocking HTTP(S) requests with libcurl, only to http:// and https:// addresses (redirects
// too), certificates verified. Whichever thread calls waits; nothing here touches a queue.
// Request headers are never logged: one of them may carry a token.
class HttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Bytes received so far and the total (0 while unknown); false stops the transfer.
  using Progress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

  static constexpr std::chrono::seconds timeout{60};

  // The answer of a GET: status, body, final address.
  static HttpResponse get(const std::string& url, const Headers& headers, bool followRedirects);
  // A GET whose body goes to `file` (created or truncated), redirects followed.
  static HttpResponse download(const std::string& url, const std::filesystem::path& file,
                               const Progress& progress);
};

}  // namespace orvessa
