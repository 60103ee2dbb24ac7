// Any bytes a peer can send as one WebSocket message go through CommandMessage::decode: with an
// open classroom and with a PIN (so the gate and the tag check run too). A message that decodes
// in the open classroom must encode and decode back to itself.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/CommandMessage.h"
#include "control/DiagLog.h"
#include "runtime/SystemClock.h"

namespace {

std::shared_ptr<orvessa::ClassroomContext> openClassroom;
std::shared_ptr<orvessa::ClassroomContext> closedClassroom;
std::uint64_t runs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Gate refusals are logged; keep them out of the user's own diagnostic log.
  const auto folder =
      std::filesystem::temp_directory_path() / ("orvessa-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  orvessa::DiagLog::redirectForTesting(folder / "Orvessa-diag.log");
  const auto& clock = orvessa::SystemClock::shared();
  openClassroom = std::make_shared<orvessa::ClassroomContext>(
      std::vector<std::string>{"fuzz"}, nullptr, clock);
  closedClassroom = std::make_shared<orvessa::ClassroomContext>(
      std::vector<std::string>{"fuzz", "--classroom-pin", "1234"}, nullptr, clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto message = orvessa::CommandMessage::decode(bytes, *openClassroom)) {
    (void)message->isLoopRejected();
    const auto encoded = message->encoded();
    if (!encoded) std::abort();
    const auto back = orvessa::CommandMessage::decode(
        std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()),
        *openClassroom);
    if (!back || !(*back == *message)) std::abort();
  }
  (void)orvessa::CommandMessage::decode(bytes, *closedClassroom);

  // Let the log queue catch up now and then, so refusals cannot pile up in memory.
  if (++runs % 4096 == 0) orvessa::DiagLog::flush();
  return 0;
}
