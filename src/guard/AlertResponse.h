#pragma once

#include <cstddef>
#include <string>

namespace orvessa {

// Which button closed a modal alert, and what its secure field held then.
struct AlertResponse {
  std::size_t buttonIndex = 0;  // into Alert::buttons
  std::string fieldText;

  bool isFirstButton() const { return buttonIndex == 0; }
};

}  // namespace orvessa
