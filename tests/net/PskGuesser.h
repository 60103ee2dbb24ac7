#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvessa::test {

// A peer that tries a pre-shared key against a listener on loopback: one TCP connection from a
// chosen loopback address (127.0.0.2 and so on stand for other computers) and one TLS 1.2
// handshake with the classroom's cipher suite, as someone guessing the PIN online would.
class PskGuesser {
 public:
  enum class Result { accepted, refused, noConnection };

  PskGuesser(std::vector<std::uint8_t> key, std::string identity);
  // The key the classroom PIN `pin` gives, under the classroom's identity: a teacher with the
  // right PIN, or a guess.
  static std::unique_ptr<PskGuesser> forPIN(const std::string& pin);
  ~PskGuesser();
  PskGuesser(const PskGuesser&) = delete;
  PskGuesser& operator=(const PskGuesser&) = delete;

  // `timeout` bounds the whole attempt, a connection held unserved by the listener included.
  Result attempt(const std::string& sourceAddress, std::uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa::test
