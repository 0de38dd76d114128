#pragma once
// An I/O context that exactly one thread runs. Its handlers never run
// concurrently, so it serialises work the way a strand does, and the serving
// code uses it directly: a strand on top would only add a queue, a lock and a
// second trip through the scheduler to every completion.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace veltranquist_bridge::runtime {

class SerialIoContext final : public boost::asio::io_context {
 public:
  SerialIoContext();
  ~SerialIoContext();
  SerialIoContext(const SerialIoContext&) = delete;
  SerialIoContext& operator=(const SerialIoContext&) = delete;
};

// Whether handlers submitted through `ex` never run concurrently: a strand,
// or an executor of a SerialIoContext.
bool is_serial(const boost::asio::any_io_executor& ex);

// `ex` when it is serial already, else a new strand of it.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace veltranquist_bridge::runtime
