// The process arguments, any bytes: the input is cut into arguments at NUL bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/StudentLaunchOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments = {"orvessa-student"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  arguments.push_back(std::move(current));

  const auto options = orvessa::StudentLaunchOptions::fromCommandLine(arguments);
  // Whatever the input, an endpoint that made it through has a port to dial.
  for (const auto& endpoint : options.downstreamEndpoints) {
    if (endpoint.port == 0) std::abort();
  }
  if (options.upstreamEndpoint && options.upstreamEndpoint->port == 0) std::abort();
  if (options.studentName && options.studentName->empty()) std::abort();
  return 0;
}
