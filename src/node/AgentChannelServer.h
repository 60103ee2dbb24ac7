#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/PeerConnection.h"
#include "net/PeerLink.h"
#include "runtime/SerialQueue.h"
#include "system/AgentAdmission.h"
#include "system/PeerCredentials.h"

namespace orvessa {

class UnixSocketListener;
class WorkerPool;

// The service's door for session agents: it accepts on the local socket, admits each peer by
// its kernel credentials and its login session (AgentAdmission), and hands an admitted agent
// over as a link over the local channel; a refused one is told why and closed. One agent per
// session: the session is free again once its agent's link is lost.
//
// Queues: accepting on "orvessa.agent.accept"; admission (a login-manager query each) one at a
// time on "orvessa.agent.admission", so a crowd of connections waits its turn instead of taking
// threads; `onAgent` runs there too.
class AgentChannelServer : public std::enable_shared_from_this<AgentChannelServer> {
 public:
  struct Services {
    WorkerPool& pool;
    AgentAdmission& admission;
    // The kernel's credentials of a connected socket's peer (SO_PEERCRED on Linux).
    std::function<std::optional<PeerCredentials>(int fd)> credentialsOf;
    // Where an agent link's control messages and its loss are handled.
    std::shared_ptr<SerialQueue> commandQueue;
  };

  // What the owner makes of an admitted agent: the callbacks its link gets. The server adds the
  // release of the session to `onConnectionLost` and starts the link.
  using OnAgent = std::function<PeerLink::Callbacks(std::shared_ptr<PeerConnection> link,
                                                    const std::string& sessionID)>;

  // None, with `error` set, when the socket cannot be made at `path`.
  static std::shared_ptr<AgentChannelServer> open(Services services, std::string path,
                                                  std::string& error);
  ~AgentChannelServer();

  void start(OnAgent onAgent);
  void stop();

  // Public for make_shared; use `open`.
  AgentChannelServer(Services services, std::shared_ptr<UnixSocketListener> listener);

 private:
  void admit(int fd);

  Services services_;
  std::shared_ptr<UnixSocketListener> listener_;
  std::shared_ptr<SerialQueue> admissionQueue_;
  OnAgent onAgent_;  // admission queue
};

}  // namespace orvessa
