#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/ClassroomContext.h"
#include "runtime/ManualClock.h"
#include "support/MemoryPreferenceStore.h"

namespace orvessa::test {

// A classroom of its own for one test: process arguments, a memory preference store and a
// manual clock. `install()` makes it the process's context until the test ends, for code that
// reads the installed one (the message constructors, the relay builders, decode without a
// context).
class ClassroomTestContext {
 public:
  explicit ClassroomTestContext(std::vector<std::string> arguments = {"orvessa-student"})
      : context_(std::make_shared<ClassroomContext>(std::move(arguments), store_, clock_)) {}
  ~ClassroomTestContext() {
    if (previous_) ClassroomContext::install(previous_);
  }
  ClassroomTestContext(const ClassroomTestContext&) = delete;
  ClassroomTestContext& operator=(const ClassroomTestContext&) = delete;

  ClassroomTestContext& install() {
    if (!previous_) previous_ = ClassroomContext::current();
    ClassroomContext::install(context_);
    return *this;
  }

  const ClassroomContext& context() const { return *context_; }
  operator const ClassroomContext&() const { return *context_; }
  MemoryPreferenceStore& store() { return *store_; }
  ManualClock& clock() { return clock_; }

 private:
  ManualClock clock_;
  std::shared_ptr<MemoryPreferenceStore> store_ = std::make_shared<MemoryPreferenceStore>();
  std::shared_ptr<ClassroomContext> context_;
  std::shared_ptr<const ClassroomContext> previous_;
};

}  // namespace orvessa::test
