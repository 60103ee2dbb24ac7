#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvessa {

// How the running program was installed, which decides what an update replaces.
//
// A per-user tree is a release archive unpacked under $XDG_DATA_HOME/orvessa: the user owns it,
// so the program replaces it in place. Anything else (the Debian package under /usr, or a
// development build) is not the user's to replace: its update is the release's package,
// installed by the package manager once an administrator authorises it.
//
// Either way the tree holds bin/orvessa-student and, in a release, the public key that signed it
// in share/orvessa/release-signer.pub: an update is taken only from that same signer.
struct Installation {
  enum class Kind { perUserTree, package };

  static constexpr const char* programName = "orvessa-student";
  static constexpr const char* signerKeyFile = "share/orvessa/release-signer.pub";

  Kind kind = Kind::package;
  std::filesystem::path root;  // the folder holding bin/ and share/

  std::filesystem::path program() const { return root / "bin" / programName; }
  // The signer's public key this installation carries (base64 of the raw Ed25519 key), or none
  // for an unsigned development build.
  std::optional<std::string> signerKey() const;

  // $XDG_DATA_HOME/orvessa: where per-user trees live.
  static std::filesystem::path perUserFolder();
  // $XDG_DATA_HOME/orvessa/StagedUpdate
  static std::filesystem::path stagingFolder();
  // The installation `executable` belongs to (the running program when empty).
  static Installation of(const std::filesystem::path& executable = {});
};

}  // namespace orvessa
