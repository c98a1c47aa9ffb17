// A local proxy that holds back every byte by a fixed delay in each
// direction, so that a local database server answers as one across a
// network would: each round trip then costs twice the delay more.
//
//   delay_proxy LISTEN_SOCKET SERVER_SOCKET DELAY_MICROSECONDS SECONDS
//
// Listens on unix socket LISTEN_SOCKET and forwards each connection to unix
// socket SERVER_SOCKET; it never opens a network socket. Stops by itself
// after SECONDS (removing LISTEN_SOCKET), whatever its connections are
// doing, and on SIGINT or SIGTERM.
//
// Each direction of a connection has a reader thread, which stamps each
// chunk read with the time it is due, and a writer thread, which sends it
// at that time: chunks keep their order, and the delay does not add up
// along a stream.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string listen_path;

[[noreturn]] void stop(int) {
  unlink(listen_path.c_str());
  _exit(0);
}

// One direction of a connection: bytes from `from` go to `to`, each chunk
// `delay` after it was read.
struct Direction {
  Direction(int from_fd, int to_fd, std::chrono::microseconds d) : from(from_fd), to(to_fd), delay(d) {}
  int from, to;
  std::chrono::microseconds delay;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;
  bool closed = false;

  void read_loop() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(lock);
      chunks.emplace_back(Clock::now() + delay, std::string(buffer, n));
      ready.notify_one();
    }
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
    ready.notify_one();
  }

  void write_loop() {
    for (;;) {
      std::unique_lock<std::mutex> hold(lock);
      ready.wait(hold, [&] { return closed || !chunks.empty(); });
      if (chunks.empty()) break;
      auto [due, bytes] = std::move(chunks.front());
      chunks.pop_front();
      hold.unlock();
      std::this_thread::sleep_until(due);
      for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = write(to, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
          shutdown(from, SHUT_RD);
          return;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
    shutdown(to, SHUT_WR);
  }
};

sockaddr_un address_of(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof a.sun_path) {
    std::fprintf(stderr, "delay_proxy: socket path too long: %s\n", path);
    std::exit(2);
  }
  std::strcpy(a.sun_path, path);
  return a;
}

// Forwards `client` to a new connection to the server, both ways.
void serve(int client, sockaddr_un server, std::chrono::microseconds delay) {
  const int upstream = socket(AF_UNIX, SOCK_STREAM, 0);
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(client);
    if (upstream >= 0) close(upstream);
    return;
  }
  Direction up(client, upstream, delay), down(upstream, client, delay);
  std::thread threads[] = {std::thread(&Direction::read_loop, &up),
                           std::thread(&Direction::write_loop, &up),
                           std::thread(&Direction::read_loop, &down),
                           std::thread(&Direction::write_loop, &down)};
  for (auto& t : threads) t.join();
  close(client);
  close(upstream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: delay_proxy LISTEN_SOCKET SERVER_SOCKET DELAY_MICROSECONDS SECONDS\n");
    return 2;
  }
  listen_path = argv[1];
  const sockaddr_un listen_at = address_of(argv[1]);
  const sockaddr_un server = address_of(argv[2]);
  const std::chrono::microseconds delay(std::atol(argv[3]));
  const int seconds = std::atoi(argv[4]);
  if (seconds <= 0 || delay.count() < 0) {
    std::fprintf(stderr, "delay_proxy: SECONDS must be positive, the delay not negative\n");
    return 2;
  }
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  unlink(argv[1]);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("delay_proxy: cannot listen");
    return 1;
  }
  // The time bound: the whole process ends then, connections and all.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop(0);
  }).detach();
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(serve, client, server, delay).detach();
  }
}
