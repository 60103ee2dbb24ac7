#pragma once

#include <string>

namespace orvessa {

// Which build is running, as far as choosing and comparing releases goes.
struct BuildIdentity {
  std::string applicationID;        // the desktop-file ID ("org.orvessa.Student")
  std::string localDisplayVersion;  // "0.1.0"; empty when unknown
  // Built as an alpha release (`-DORVESSA_ALPHA=ON`, which `make-release.sh --alpha` sets). The
  // desktop-file ID stays the same for both, so that an alpha build replaces the ordinary one
  // in the menu, the unit and the autostart entry rather than standing beside it.
  bool isAlphaBuild = false;

  // An alpha build follows the alpha releases and takes the alpha assets.
  bool isAlpha() const {
    return isAlphaBuild || applicationID.find(".alpha") != std::string::npos;
  }
  bool isTeacher() const { return applicationID.find("teacher") != std::string::npos; }

  // This program: its application ID and the version it was built as.
  static BuildIdentity current();
};

}  // namespace orvessa
