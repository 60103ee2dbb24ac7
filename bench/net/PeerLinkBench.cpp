// Peer link send path on loopback, against baselines measured in the same run:
//  1. 64 KiB video messages through sendPrepackedFrame to one fast reader, against a bare Beast
//     write loop of the same messages: target at least 0.9 of the bare loop's throughput.
//  2. The same frames fanned out to ten fast readers, with and without one slow reader added:
//     target: the fast readers' throughput with the slow one within 10 % of the run without it.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "net/PeerConnection.h"
#include "net/TcpListener.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace orvessa;

namespace {

constexpr std::size_t frameSize = 64 * 1024;
constexpr auto runTime = 2s;

SharedBytes videoFrame() {
  std::vector<std::uint8_t> frame(frameSize, 0x5a);
  std::copy_n("FZFRFZHV", 8, frame.begin());
  frame[8] = 1;
  return makeSharedBytes(std::move(frame));
}

// A WebSocket reader that counts what arrives, optionally pausing after every message.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(asio::io_context& context, std::uint16_t port, std::chrono::milliseconds pause)
      : stream_(context), timer_(context), pause_(pause) {
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.read_message_max(32 * 1024 * 1024);
    stream_.handshake("127.0.0.1", "/");
  }
  void start() { read(); }
  std::uint64_t messages() const { return messages_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  // On the reader's own thread: closing the socket from the main thread while a read runs on it
  // is a data race (it crashed about one run in four).
  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.next_layer().socket().close(ignored);
    });
  }

 private:
  void read() {
    stream_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t n) {
      if (error) return;
      self->bytes_ += n;
      ++self->messages_;
      self->buffer_.consume(n);
      if (self->pause_.count() > 0) {
        self->timer_.expires_after(self->pause_);
        self->timer_.async_wait([self](beast::error_code) { self->read(); });
      } else {
        self->read();
      }
    });
  }

  websocket::stream<beast::tcp_stream> stream_;
  asio::steady_timer timer_;
  std::chrono::milliseconds pause_;
  beast::flat_buffer buffer_;
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

struct ReaderThread {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  void run() { thread = std::thread([this] { context.run(); }); }
  ~ReaderThread() {
    work.reset();
    context.stop();
    if (thread.joinable()) thread.join();
  }
};

// Server links on a free port; every accepted link is started at once.
class LinkServer {
 public:
  LinkServer() {
    std::string error;
    listener_ = TcpListener::open(WorkerPool::shared().makeStrandQueue("bench.listener"), 0, error);
    listener_->start([this](AcceptedSocket socket) {
      auto link = PeerConnection::accepted(WorkerPool::shared(), std::move(socket), commandQueue_, {});
      link->start();
      std::lock_guard guard(lock_);
      links_.push_back(std::move(link));
    });
  }
  ~LinkServer() {
    listener_->stop();
    for (auto& link : links()) link->close();
  }
  std::uint16_t port() const { return listener_->port(); }
  std::vector<std::shared_ptr<PeerConnection>> links() {
    std::lock_guard guard(lock_);
    return links_;
  }
  void waitForReadyLinks(std::size_t count) {
    for (;;) {
      auto all = links();
      if (all.size() >= count &&
          std::all_of(all.begin(), all.end(), [](auto& link) { return link->isReady(); })) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::shared_ptr<SerialQueue> commandQueue_ = WorkerPool::shared().makeQueue("bench.main");
  std::shared_ptr<TcpListener> listener_;
  std::mutex lock_;
  std::vector<std::shared_ptr<PeerConnection>> links_;
};

double megabytesPerSecond(std::uint64_t bytes, std::chrono::duration<double> elapsed) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / elapsed.count();
}

// Offers every link `framesPerSecond` keyframes (more than it can carry, so the link's own
// dropping decides what goes out) and returns the fast readers' combined throughput.
double fanOut(std::size_t fastReaders, bool withSlowReader, double framesPerSecond) {
  LinkServer server;
  ReaderThread readerThread;
  std::vector<std::shared_ptr<Reader>> fast;
  std::shared_ptr<Reader> slow;
  for (std::size_t i = 0; i < fastReaders; ++i) {
    fast.push_back(std::make_shared<Reader>(readerThread.context, server.port(), 0ms));
  }
  if (withSlowReader) slow = std::make_shared<Reader>(readerThread.context, server.port(), 50ms);
  server.waitForReadyLinks(fastReaders + (withSlowReader ? 1 : 0));
  for (auto& reader : fast) reader->start();
  if (slow) slow->start();
  readerThread.run();

  const auto frame = videoFrame();
  const auto links = server.links();
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + runTime;
  for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
    const auto due = static_cast<std::uint64_t>(
        std::chrono::duration<double>(now - start).count() * framesPerSecond);
    if (sent < due) {
      for (auto& link : links) link->sendPrepackedFrame(frame, true, true);
      ++sent;
    } else {
      // Frames are offered evenly, one at a time: a link holds only one waiting keyframe, so a
      // burst would mostly replace itself.
      std::this_thread::yield();
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::uint64_t received = 0;
  for (auto& reader : fast) received += reader->bytes();
  for (auto& reader : fast) reader->close();
  if (slow) slow->close();
  return megabytesPerSecond(received, elapsed);
}

// The baseline: the same messages written by Beast alone, back to back, on a strand of the same
// worker pool the links run on: what the link's own scheduling is measured against.
class BareWriter : public std::enable_shared_from_this<BareWriter> {
 public:
  BareWriter(tcp::socket socket, SharedBytes frame)
      : stream_(std::move(socket)), frame_(std::move(frame)) {}
  void start() {
    stream_.binary(true);
    stream_.auto_fragment(false);  // as the link does: one frame per message
    stream_.async_accept([self = shared_from_this()](beast::error_code error) {
      if (!error) self->writeNext();
    });
  }
  void stop() { stopped_ = true; }

 private:
  void writeNext() {
    if (stopped_) return;
    stream_.async_write(asio::buffer(*frame_),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                          if (!error) self->writeNext();
                        });
  }
  websocket::stream<beast::tcp_stream> stream_;
  SharedBytes frame_;
  std::atomic<bool> stopped_{false};
};

double bareBeastLoop() {
  auto strand = WorkerPool::shared().makeStrandQueue("bench.bare");
  tcp::acceptor acceptor(strand->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::shared_ptr<BareWriter> writer;
  acceptor.async_accept(strand->executor(), [&](beast::error_code error, tcp::socket socket) {
    if (error) return;
    socket.set_option(tcp::no_delay(true));
    writer = std::make_shared<BareWriter>(std::move(socket), videoFrame());
    writer->start();
  });
  ReaderThread readerThread;
  auto reader = std::make_shared<Reader>(readerThread.context, port, 0ms);
  reader->start();
  readerThread.run();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(runTime);
  const auto bytes = reader->bytes();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  asio::post(strand->executor(), [&] {
    if (writer) writer->stop();
  });
  reader->close();
  std::this_thread::sleep_for(50ms);
  return megabytesPerSecond(bytes, elapsed);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // Runs alternate and medians are compared, so a burst of other work on the machine does not
  // land on one side only.
  std::vector<double> bareRuns, linkRuns, tenFastRuns, withSlowRuns;
  for (int round = 0; round < 3; ++round) {
    const double bareRate = bareBeastLoop();
    bareRuns.push_back(bareRate);
    // A fifth more than the bare loop carries is offered: the links run saturated and drop the rest.
    const double offered = 1.2 * bareRate * 1024 * 1024 / frameSize;
    linkRuns.push_back(fanOut(1, false, offered));
    tenFastRuns.push_back(fanOut(10, false, offered / 10));
    withSlowRuns.push_back(fanOut(10, true, offered / 10));
  }
  const double bare = median(bareRuns);
  const double link = median(linkRuns);
  const double tenFast = median(tenFastRuns);
  const double tenFastOneSlow = median(withSlowRuns);

  const double linkRatio = link / bare;
  const double fanOutRatio = tenFastOneSlow / tenFast;
  std::printf("64 KiB frames, %lld s each run, medians of 3 alternating runs\n", static_cast<long long>(runTime.count()));
  std::printf("bare Beast write loop:            %8.1f MiB/s\n", bare);
  std::printf("PeerConnection, one reader:       %8.1f MiB/s  ratio %.3f (target >= 0.9)\n", link,
              linkRatio);
  std::printf("ten fast readers:                 %8.1f MiB/s\n", tenFast);
  std::printf("ten fast readers plus a slow one: %8.1f MiB/s  ratio %.3f (target >= 0.9)\n",
              tenFastOneSlow, fanOutRatio);
  const bool met = linkRatio >= 0.9 && fanOutRatio >= 0.9;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
