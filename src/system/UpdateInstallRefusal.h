#pragma once

#include <optional>
#include <string>

namespace orvessa {

// Why the root installer did not install the package the student service left for it. The
// installer ends with the case's exit status, so the service, which reads nothing else of root's,
// learns from the unit's exit status what to tell the person at the window; the installer's
// journal holds the detail.
class UpdateInstallRefusal {
 public:
  enum class Case {
    missing = 10,        // no package or no signature in the hand-off folder
    unsafeFile = 11,     // a link, not a plain file, or not the service's own
    signature = 12,      // the signature does not hold or names another signer
    wrongPackage = 13,   // another package than the product's
    notNewer = 14,       // the same version as installed, or older
    installFailed = 15,  // the package manager did not install it
    notPrepared = 16,    // the installer could not copy or read what it needs
  };

  UpdateInstallRefusal(Case which, std::string detail)
      : case_(which), detail_(std::move(detail)) {}

  Case which() const { return case_; }
  const std::string& detail() const { return detail_; }
  int exitStatus() const { return static_cast<int>(case_); }
  // What the window says; without the detail, which may name root's files.
  static std::string description(Case which);
  // The installer's log line: the description and the detail.
  std::string line() const;
  // The case an exit status of the installer stands for; none for any other status.
  static std::optional<Case> ofExitStatus(int status);

 private:
  Case case_;
  std::string detail_;
};

}  // namespace orvessa
