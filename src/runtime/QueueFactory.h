#pragma once

#include <memory>
#include <string>

#include "runtime/Clock.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

// Where active objects get their serial queues and their clock: the worker pool in the running
// program, the manual scheduler in tests.
class QueueFactory {
 public:
  virtual ~QueueFactory() = default;
  virtual std::shared_ptr<SerialQueue> makeQueue(std::string label) = 0;
  virtual const Clock& clock() const = 0;
};

}  // namespace orvessa
