/*
 * The constructor records the variable's earlier value, or that it had none, before setting the
 * new one, and the destructor brings back exactly that state.
 */
#include "support/ScopedEnvironmentVariable.h"

#include <cstdlib>
#include <utility>

namespace orvessa::test {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value)
    : name_(std::move(name)) {
  // Copied at once, because the pointer getenv returns may be invalidated by the setenv below.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace orvessa::test
