#pragma once

#include <string>

namespace orvessa {

// Which build is running, as far as choosing and comparing releases goes.
struct BuildIdentity {
  std::string applicationID;        // the desktop-file ID ("org.orvessa.Student")
  std::string localDisplayVersion;  // "0.1.0"; empty when unknown

  bool isAlpha() const { return applicationID.find(".alpha") != std::string::npos; }
  bool isTeacher() const { return applicationID.find("teacher") != std::string::npos; }

  // This program: its application ID and the version it was built as.
  static BuildIdentity current();
};

}  // namespace orvessa
