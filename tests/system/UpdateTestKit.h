#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ManualScheduler.h"

namespace orvessa::test {

// A release signer with a fresh Ed25519 key, as the release script would sign.
class ReleaseSigner {
 public:
  ReleaseSigner();
  // Base64 of the raw public key: what an installation carries.
  std::string publicKey() const;
  // The text of "{file}.sig".
  std::string signatureOf(const std::filesystem::path& file) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// One entry of a test archive.
struct ArchiveEntry {
  enum class Type { file, folder, symlink };
  std::string path;
  std::string content;  // a file's bytes, or a link's target
  Type type = Type::file;
  int mode = 0644;
};

// A gzip-compressed tar archive holding exactly `entries`, names as given (".." included).
void writeTarGz(const std::filesystem::path& archive, const std::vector<ArchiveEntry>& entries);

// An application tree's entries under `top`: the program (a script printing `marker`) and, when
// given, the signer key the tree carries.
std::vector<ArchiveEntry> applicationTree(const std::string& top, const std::string& marker,
                                          const std::string& signerKey);

// Runs the main queue's tasks until `done` or 30 seconds have passed; true when done.
bool pumpUntil(ManualScheduler& scheduler, const std::function<bool()>& done);

std::string readText(const std::filesystem::path& file);

}  // namespace orvessa::test
