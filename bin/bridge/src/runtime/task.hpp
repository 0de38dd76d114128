#pragma once
// The program's one coroutine type: a task awaitable on the runtime's
// executors. Declarations only need this header; code that defines or awaits
// tasks includes runtime/async.hpp (or <boost/asio/awaitable.hpp>).
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace veltranquist_bridge::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace veltranquist_bridge::runtime
