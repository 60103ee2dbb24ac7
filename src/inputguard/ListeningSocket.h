#pragma once

#include <string>

namespace orvessa {

// Where the guard's listening socket comes from.
//
// `fromSystemd`: the socket systemd opened for the service's .socket unit, handed over by the
// socket-activation protocol (LISTEN_PID names this process, LISTEN_FDS counts the sockets,
// the first is fd 3); -1 when the process was not started that way.
// `atPath`: a socket of our own at `path` (for tests and the virtual machine), open to every
// user so that the peer check, not the file's mode, decides who is served; -1 and `error` set
// when it cannot be made.
struct ListeningSocket {
  static int fromSystemd();
  static int atPath(const std::string& path, std::string& error);
};

}  // namespace orvessa
