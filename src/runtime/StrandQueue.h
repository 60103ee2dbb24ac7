#pragma once

// A serial queue that is an Asio strand. Only code that drives Asio objects itself (the network
// links) includes this header; everything else sees `SerialQueue`.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "runtime/SerialQueue.h"

namespace orvessa {

class StrandQueue final : public SerialQueue {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

  StrandQueue(std::string label, boost::asio::io_context& context);

  const std::string& label() const override { return label_; }
  void post(Task task) override;
  TimerHandle postAfter(Duration delay, Task task) override;
  TimerHandle postRepeating(Duration interval, Task task) override;
  bool isCurrent() const override { return strand_.running_in_this_thread(); }

  const Executor& executor() const { return strand_; }

 private:
  std::string label_;
  Executor strand_;
};

}  // namespace orvessa
