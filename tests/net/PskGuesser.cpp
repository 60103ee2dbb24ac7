/*
 * Drives one TLS 1.2 pre-shared-key client handshake per attempt against a loopback listener and
 * reports whether the key was accepted. The constructor builds a single client context limited to
 * TLS 1.2 and the PSK-AES128-GCM-SHA256 suite. It stores a pointer to the Impl's key and identity
 * in the context's ex-data slot, and offerKey reads that slot back whenever OpenSSL asks for a key
 * during a handshake. attempt opens a fresh TCP socket bound to the chosen source address, so each
 * call is a new connection and a new session on the shared context. The destructor frees the
 * context, and the stored pointer stays valid for as long as the context does because the Impl
 * lives as long as the object.
 */
#include "PskGuesser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "control/ClassroomAuth.h"
#include "net/PeerTransport.h"

namespace orvessa::test {
namespace {

// One ex-data slot serves every context here; the function-local static allocates it once, on the
// first call.
int keyIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

struct KeyAndIdentity {
  std::vector<std::uint8_t> key;
  std::string identity;
};

unsigned int offerKey(SSL* session, const char*, char* identity, unsigned int maxIdentity,
                      unsigned char* psk, unsigned int maxPSK) {
  const auto* offered =
      static_cast<const KeyAndIdentity*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(session), keyIndex()));
  // Returning 0 makes the client give up the handshake. The identity needs room for its
  // terminating NUL, so an 8-character identity needs a maxIdentity of at least 9.
  if (!offered || offered->identity.size() + 1 > maxIdentity || offered->key.size() > maxPSK) return 0;
  std::memcpy(identity, offered->identity.c_str(), offered->identity.size() + 1);
  std::memcpy(psk, offered->key.data(), offered->key.size());
  return static_cast<unsigned int>(offered->key.size());
}

}  // namespace

struct PskGuesser::Impl {
  KeyAndIdentity offered;
  SSL_CTX* context = nullptr;
};

PskGuesser::PskGuesser(std::vector<std::uint8_t> key, std::string identity)
    : impl_(std::make_unique<Impl>()) {
  impl_->offered = {std::move(key), std::move(identity)};
  impl_->context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(impl_->context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl_->context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(impl_->context, "PSK-AES128-GCM-SHA256");
  // This must happen before any handshake; until it does, offerKey finds nothing and returns 0.
  SSL_CTX_set_ex_data(impl_->context, keyIndex(), &impl_->offered);
  SSL_CTX_set_psk_client_callback(impl_->context, offerKey);
}

std::unique_ptr<PskGuesser> PskGuesser::forPIN(const std::string& pin) {
  const auto key = ClassroomAuth::derivedKeyData(pin);
  return std::make_unique<PskGuesser>(std::vector<std::uint8_t>(key->begin(), key->end()),
                                      std::string(PeerTransport::pskIdentity));
}

PskGuesser::~PskGuesser() { SSL_CTX_free(impl_->context); }

PskGuesser::Result PskGuesser::attempt(const std::string& sourceAddress, std::uint16_t port,
                                       std::chrono::milliseconds timeout) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Result::noConnection;
  timeval limit{};
  // A 5000 ms timeout splits into tv_sec 5 and tv_usec 0; a 1500 ms timeout splits into 1 and
  // 500000.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return Result::noConnection;
  }
  SSL* session = SSL_new(impl_->context);
  SSL_set_fd(session, fd);
  // Any handshake failure, whether a wrong key or a timeout, counts as refused; only socket, bind
  // or connect failures give noConnection.
  const bool accepted = SSL_connect(session) == 1;
  if (accepted) SSL_shutdown(session);
  SSL_free(session);
  ::close(fd);
  return accepted ? Result::accepted : Result::refused;
}

}  // namespace orvessa::test
