#pragma once
// The gateway endpoints of the proxy's background loops: the heartbeat and a
// scripted event stream (server-sent events).
#include <vq_test_gateway/gateway.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vq_test_gateway::bridge {

// POST /v1/bridge/heartbeat answers {"min_bridge_version": ..., "compatible": ...}.
void serve_heartbeat(Gateway& gw, bool compatible = true, std::string min_bridge_version = "0.1.0");

// An event stream for GET /v1/bridge/stream, written piece by piece (one
// chunk each) so that tests decide where the reader sees a chunk end.
class EventStream {
 public:
  enum class LineEnd { Lf, CrLf, Cr };

  explicit EventStream(LineEnd line_end = LineEnd::Lf) : end_(line_end) {}

  // One event whose data line is the envelope {"name": name, "value": value}.
  EventStream& event(std::string_view name, std::string_view value_json);
  // One event with these data lines.
  EventStream& data(const std::vector<std::string>& lines);
  // Bytes as given, as one piece.
  EventStream& raw(std::string bytes);
  // A wait before the next piece.
  EventStream& pause(std::chrono::milliseconds wait);
  // After the last piece: close the connection with the body unfinished.
  EventStream& break_off();
  // After the last piece: keep the stream open until either side closes it.
  EventStream& hold();

  // 200 text/event-stream, chunked.
  Reply reply() const;

 private:
  std::string eol() const;
  LineEnd end_;
  std::vector<std::string> pieces_;
  std::vector<std::chrono::milliseconds> waits_;
  std::chrono::milliseconds pending_wait_{0};
  Reply::End finish_ = Reply::End::Complete;
};

// {"name": name, "value": value} as one JSON text.
std::string envelope(std::string_view name, std::string_view value_json);

}  // namespace vq_test_gateway::bridge
