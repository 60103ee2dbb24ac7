#include "system/Installation.h"

#include <fstream>
#include <system_error>

#include "control/AppPaths.h"
#include "control/TextTrimming.h"

namespace orvessa {

std::optional<std::string> Installation::signerKey() const {
  std::ifstream in(root / signerKeyFile);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::string key(TextTrimming::trimmedWhitespaceAndNewlines(line));
  if (key.empty()) return std::nullopt;
  return key;
}

std::filesystem::path Installation::perUserFolder() { return AppPaths::dataHome() / "orvessa"; }

std::filesystem::path Installation::stagingFolder() { return perUserFolder() / "StagedUpdate"; }

Installation Installation::of(const std::filesystem::path& executable) {
  std::error_code error;
  auto program = executable.empty() ? std::filesystem::read_symlink("/proc/self/exe", error)
                                    : std::filesystem::weakly_canonical(executable, error);
  Installation installation;
  installation.root = program.parent_path().parent_path();
  const auto folder = std::filesystem::weakly_canonical(perUserFolder(), error);
  if (!error && installation.root.parent_path() == folder) {
    installation.kind = Kind::perUserTree;
  }
  return installation;
}

}  // namespace orvessa
