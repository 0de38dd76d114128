#pragma once
// Sockets opened and accepted close-on-exec from the start, for .cpp files
// that already speak Asio. Asio opens and accepts without the flag, so a
// program the bridge starts (a browser, an agent) would inherit its
// listeners and connections; setting the flag afterwards would leave a
// moment in which a start on another thread still does.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace veltranquist_bridge::runtime::cloexec {

// Opens `s` (a socket or an acceptor, closed) for `protocol`.
template <class Socket, class Protocol>
void open(Socket& s, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Accepts the next connection onto `ex` (the acceptor's own executor when
// that is where it is served).
template <class Executor>
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> async_accept(
    boost::asio::ip::tcp::acceptor& acceptor, const Executor& ex) {
  using boost::system::error_code;
  using tcp = boost::asio::ip::tcp;
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      tcp::socket socket(ex);
      error_code ec;
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
      co_return std::tuple{error_code(err, boost::system::system_category()), tcp::socket(ex)};
    auto [ec] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::tuple{ec, tcp::socket(ex)};
  }
}

}  // namespace veltranquist_bridge::runtime::cloexec
