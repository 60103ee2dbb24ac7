#include "system/HttpClient.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace orvessa {
namespace {

HttpResponse failure(std::string why) {
  HttpResponse response;
  response.error = std::move(why);
  return response;
}

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Where the body goes, and how much of it may come. Returning fewer bytes than offered ends the
// transfer at once (CURLE_WRITE_ERROR): nothing past the cap is ever stored.
struct Sink {
  CURL* curl = nullptr;
  std::uint64_t maxBytes = 0;
  std::uint64_t received = 0;
  bool tooLarge = false;
  std::string* text = nullptr;
  std::FILE* file = nullptr;

  bool admits(std::size_t bytes) {
    if (received == 0) {
      // An answer that declares a larger body is refused before its first byte is kept.
      curl_off_t declared = -1;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
          declared > 0 && static_cast<std::uint64_t>(declared) > maxBytes) {
        tooLarge = true;
        return false;
      }
    }
    if (bytes > maxBytes - received) {
      tooLarge = true;
      return false;
    }
    received += bytes;
    return true;
  }
};

size_t appendToString(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<Sink*>(target);
  if (!sink.admits(size * count)) return 0;
  sink.text->append(data, size * count);
  return size * count;
}

size_t appendToFile(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<Sink*>(target);
  if (!sink.admits(size * count)) return 0;
  return std::fwrite(data, 1, size * count, sink.file);
}

int reportProgress(void* target, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto& progress = *static_cast<const HttpClient::Progress*>(target);
  return progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total)) ? 0 : 1;
}

std::unique_ptr<CURL, CurlDeleter> makeRequest(const std::string& url, bool followRedirects,
                                               const HttpClient::Limits& limits) {
  initialiseOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(HttpClient::timeout.count()));
  if (limits.minimumBytesPerSecond > 0 && limits.slowWindow.count() > 0) {
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(limits.minimumBytesPerSecond));
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(limits.slowWindow.count()));
  }
  // A compressed answer would be capped after inflating, where a small bomb is a large body;
  // the body is asked for as it is.
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "orvessa-student");
  // Nothing is taken from a local cache: every check asks the service.
  curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
  return curl;
}

HttpResponse perform(CURL* curl, const Sink& sink, const HttpClient::Progress& progress) {
  if (progress) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  HttpResponse response;
  const CURLcode result = curl_easy_perform(curl);
  char* finalURL = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &finalURL) == CURLE_OK && finalURL) {
    response.finalURL = finalURL;
  }
  if (result != CURLE_OK) {
    response.error = curl_easy_strerror(result);
    if (sink.tooLarge) {
      response.failure = HttpResponse::Failure::tooLarge;
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      // An answer that began and then crawled; a server that never answered is a transport
      // failure like a refused connection.
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      response.failure = status != 0 ? HttpResponse::Failure::tooSlow
                                     : HttpResponse::Failure::transport;
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
      response.failure = HttpResponse::Failure::stopped;
    }
    return response;
  }
  response.transportOK = true;
  response.failure = HttpResponse::Failure::none;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    response.contentType = type;
  }
  return response;
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url, const Headers& headers,
                             bool followRedirects, const Limits& limits,
                             const Progress& progress) {
  auto curl = makeRequest(url, followRedirects, limits);
  if (!curl) return failure("no HTTP client");
  std::unique_ptr<curl_slist, HeaderListDeleter> list;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  std::string body;
  Sink sink{.curl = curl.get(), .maxBytes = limits.maxBytes, .text = &body};
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  auto response = perform(curl.get(), sink, progress);
  if (response.transportOK) response.body = std::move(body);
  return response;
}

HttpResponse HttpClient::download(const std::string& url, const std::filesystem::path& file,
                                  const Limits& limits, const Progress& progress) {
  auto curl = makeRequest(url, true, limits);
  if (!curl) return failure("no HTTP client");
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
  if (!out) return failure("cannot write " + file.string());
  Sink sink{.curl = curl.get(), .maxBytes = limits.maxBytes, .file = out.get()};
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendToFile);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  auto response = perform(curl.get(), sink, progress);
  if (std::fflush(out.get()) != 0 && response.transportOK) {
    response = failure("cannot write " + file.string());
  }
  if (!response.transportOK) {
    out.reset();
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  return response;
}

}  // namespace orvessa
