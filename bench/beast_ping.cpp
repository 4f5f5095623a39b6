// The reference for the HTTP edge: the smallest Beast coroutine server that
// answers every request with "pong", for comparing our server's overhead on
// the same machine in the same run (bench/ping_wrk.sh).
//
//   beast_ping PORT [IO_THREADS=1] [LIFETIME_SECONDS=300]
//
// Listens on 127.0.0.1 only and exits on SIGINT/SIGTERM or when its lifetime
// is over.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Session(beast::tcp_stream stream) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    stream.expires_after(std::chrono::seconds(30));
    auto [re, rn] = co_await http::async_read(stream, buf, req, kNoThrow);
    (void)rn;
    if (re) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "pong";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [we, wn] = co_await http::async_write(stream, res, kNoThrow);
    (void)wn;
    if (we || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, Session(beast::tcp_stream(std::move(sock))), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: beast_ping PORT [IO_THREADS] [LIFETIME_SECONDS]\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  int lifetime = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;

  asio::io_context ioc(threads);
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(ioc, Listen(acceptor), asio::detached);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { ioc.stop(); });
  asio::steady_timer end(ioc, std::chrono::seconds(lifetime));
  end.async_wait([&](beast::error_code ec) {
    if (!ec) ioc.stop();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : extra) t.join();
  return 0;
}
