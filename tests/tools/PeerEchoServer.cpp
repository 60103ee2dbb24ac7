// A peer-link server for interoperability tests with clients we did not write: it listens on a
// free loopback-reachable port, prints "port N" on standard output, and sends every video frame
// and control message it receives straight back on the same link. With --psk-hex KEY the links
// use TLS 1.2 with that pre-shared key. Runs until its standard input closes.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "net/PeerConnection.h"
#include "net/PeerTransport.h"
#include "net/TcpListener.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

using namespace orvessa;

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  PeerLinkParameters parameters;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--psk-hex") {
      parameters.tls = PeerLinkParameters::PreSharedKeyTLS{
          fromHex(argv[i + 1]), std::string(PeerTransport::pskIdentity),
          PeerTransport::tlsCipherSuite, std::string(PeerTransport::tlsCipherName)};
    }
  }
  auto commandQueue = WorkerPool::shared().makeQueue("echo.main");
  std::mutex lock;
  std::vector<std::shared_ptr<PeerConnection>> links;
  std::string error;
  auto listener = TcpListener::open(WorkerPool::shared().makeStrandQueue("echo.listener"), 0, error);
  if (!listener) {
    std::cerr << "cannot listen: " << error << "\n";
    return 1;
  }
  listener->start([&](AcceptedSocket socket) {
    auto link = PeerConnection::accepted(WorkerPool::shared(), std::move(socket), commandQueue, parameters);
    std::weak_ptr<PeerConnection> weak = link;
    link->setOnFrame([weak](Bytes frame) {
      if (auto alive = weak.lock()) alive->sendFrame(frame);
    });
    link->setOnCommand([weak](const CommandMessage& message) {
      if (auto alive = weak.lock()) alive->send(message);
    });
    link->start();
    std::lock_guard guard(lock);
    links.push_back(std::move(link));
  });
  std::printf("port %u\n", listener->port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  listener->stop();
  return 0;
}
