#include "system/HttpClient.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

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

size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t appendToFile(char* data, size_t size, size_t count, void* target) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(target)) * size;
}

int reportProgress(void* target, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto& progress = *static_cast<const HttpClient::Progress*>(target);
  return progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total)) ? 0 : 1;
}

std::unique_ptr<CURL, CurlDeleter> makeRequest(const std::string& url, bool followRedirects) {
  initialiseOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(HttpClient::timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "orvessa-student");
  // Nothing is taken from a local cache: every check asks the service.
  curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
  return curl;
}

HttpResponse perform(CURL* curl) {
  HttpResponse response;
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    response.error = curl_easy_strerror(result);
    return response;
  }
  response.transportOK = true;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* finalURL = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &finalURL) == CURLE_OK && finalURL) {
    response.finalURL = finalURL;
  }
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    response.contentType = type;
  }
  return response;
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url, const Headers& headers,
                             bool followRedirects) {
  auto curl = makeRequest(url, followRedirects);
  if (!curl) return failure("no HTTP client");
  std::unique_ptr<curl_slist, HeaderListDeleter> list;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  auto response = perform(curl.get());
  response.body = std::move(body);
  return response;
}

HttpResponse HttpClient::download(const std::string& url, const std::filesystem::path& file,
                                  const Progress& progress) {
  auto curl = makeRequest(url, true);
  if (!curl) return failure("no HTTP client");
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
  if (!out) return failure("cannot write " + file.string());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendToFile);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, out.get());
  // A download may take longer than a query; only a stalled one is given up.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
  if (progress) {
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  }
  auto response = perform(curl.get());
  if (std::fflush(out.get()) != 0 && response.transportOK) {
    response = failure("cannot write " + file.string());
  }
  return response;
}

}  // namespace orvessa
