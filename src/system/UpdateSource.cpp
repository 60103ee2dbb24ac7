/*
 * Works out where update checks go. resolve takes the repository, API host and web host each from
 * its environment variable, else its preference, else the compile-time default, and strips
 * trailing slashes from the hosts. It returns none unless all three are present and the repository
 * is a single owner/name pair; only then is the token read. apiBase and repoPage join these fields
 * into addresses.
 */
#include "system/UpdateSource.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/TextTrimming.h"

// The release packaging passes these; a build without them has no update source.
#ifndef ORVESSA_UPDATE_REPOSITORY
#define ORVESSA_UPDATE_REPOSITORY ""
#endif
#ifndef ORVESSA_UPDATE_API_HOST
#define ORVESSA_UPDATE_API_HOST ""
#endif
#ifndef ORVESSA_UPDATE_WEB_HOST
#define ORVESSA_UPDATE_WEB_HOST ""
#endif

namespace orvessa {
namespace {

std::string setting(const char* variable, const PreferenceStore& preferences, const char* key,
                    const char* builtIn) {
  // A variable that is set but empty counts as unset and falls through to the preference; an empty
  // stored preference likewise falls through to the built-in default.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
    return value;
  }
  if (auto stored = preferences.readText(key); stored && !stored->empty()) return *stored;
  return builtIn;
}

bool isRepositoryName(const std::string& text) {
  const auto slash = text.find('/');
  // Exactly one slash, neither first nor last: "owner/name" passes, while "/name", "owner/" and
  // "a/b/c" fail.
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
  if (text.find('/', slash + 1) != std::string::npos) return false;
  // ".." anywhere is refused, so "a..b" fails too, and neither part can become a parent-directory
  // step inside an address.
  if (text.find("..") != std::string::npos) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/';
  });
}

std::string withoutTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> readToken(const PreferenceStore& preferences) {
  if (const char* value = std::getenv(UpdateSource::tokenVariable); value && value[0] != '\0') {
    return std::string(value);
  }
  const auto file = preferences.readText(PreferenceKeys::updateTokenFile);
  if (!file || file->empty()) return std::nullopt;
  std::ifstream in(*file);
  std::string line;
  // Only the file's first line is used. A missing or unreadable file, or a blank first line once
  // whitespace is trimmed, gives no token.
  if (!std::getline(in, line)) return std::nullopt;
  line = std::string(TextTrimming::trimmedWhitespaceAndNewlines(line));
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

std::string UpdateSource::apiBase() const { return apiHost + "/repos/" + repository + "/"; }

std::string UpdateSource::repoPage() const { return webHost + "/" + repository; }

std::optional<UpdateSource> UpdateSource::resolve(const PreferenceStore& preferences) {
  UpdateSource source{
      .repository = setting(repositoryVariable, preferences, PreferenceKeys::updateRepository,
                            ORVESSA_UPDATE_REPOSITORY),
      .apiHost = withoutTrailingSlash(setting(apiHostVariable, preferences,
                                              PreferenceKeys::updateAPIHost,
                                              ORVESSA_UPDATE_API_HOST)),
      .webHost = withoutTrailingSlash(setting(webHostVariable, preferences,
                                              PreferenceKeys::updateWebHost,
                                              ORVESSA_UPDATE_WEB_HOST)),
      .token = std::nullopt,
  };
  if (!isRepositoryName(source.repository) || source.apiHost.empty() || source.webHost.empty()) {
    return std::nullopt;
  }
  source.token = readToken(preferences);
  return source;
}

}  // namespace orvessa
