#pragma once

#include <optional>
#include <string>

namespace orvessa {

class PreferenceStore;

// Where releases are published: a repository ("owner/name") on a release service with a REST
// API host and a web host (each a base address with its scheme, "https://api.github.com").
// Each comes from its environment variable, else its preference, else the build's default; the
// release packaging sets the defaults, development and test builds leave them empty. The API
// token comes from ORVESSA_UPDATE_TOKEN or from the file the preference
// "orvessa.update.tokenFile" names: it is never compiled in, stored in the preferences or logged.
struct UpdateSource {
  static constexpr const char* repositoryVariable = "ORVESSA_UPDATE_REPOSITORY";
  static constexpr const char* apiHostVariable = "ORVESSA_UPDATE_API_HOST";
  static constexpr const char* webHostVariable = "ORVESSA_UPDATE_WEB_HOST";
  static constexpr const char* tokenVariable = "ORVESSA_UPDATE_TOKEN";

  std::string repository;
  std::string apiHost;
  std::string webHost;
  std::optional<std::string> token;

  // "{apiHost}/repos/{owner}/{name}/"
  std::string apiBase() const;
  // "{webHost}/{owner}/{name}" (the repository's page)
  std::string repoPage() const;

  // None when the repository or a host is missing, or the repository is not "owner/name" made
  // of letters, digits, ".", "-" and "_" (it becomes part of every address).
  static std::optional<UpdateSource> resolve(const PreferenceStore& preferences);
};

}  // namespace orvessa
