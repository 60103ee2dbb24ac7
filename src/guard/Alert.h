#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// A modal alert as the guard and the lock controller ask for it; the platform draws it.
struct Alert {
  enum class Style { informational, warning, critical };

  // A password field shown inside the alert, focused when the alert opens.
  struct SecureTextField {
    std::string placeholder;
    double width = 0;   // points
    double height = 0;  // points
  };

  Style style = Style::warning;
  std::string message;
  std::string informativeText;
  // In display order; the first is the default button.
  std::vector<std::string> buttons;
  std::optional<SecureTextField> secureField;
};

}  // namespace orvessa
