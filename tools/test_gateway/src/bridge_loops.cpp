/*
 * Serves the heartbeat answer and builds scripted server-sent event streams. An EventStream is
 * filled by chained calls: event wraps its value in an envelope, data adds the line framing, and
 * raw stores the bytes with the pause gathered before them. reply then copies the script into a
 * chunked Reply, so the same stream can be extended and used again.
 */
#include <vq_test_gateway/bridge_loops.hpp>

#include <boost/json.hpp>

namespace vq_test_gateway::bridge {

void serve_heartbeat(Gateway& gw, bool compatible, std::string min_bridge_version) {
  boost::json::object o;
  o["min_bridge_version"] = min_bridge_version;
  o["compatible"] = compatible;
  gw.on("POST", "/v1/bridge/heartbeat", Reply::text(200, boost::json::serialize(o), "application/json"));
}

// The name is escaped but value_json is inserted as it stands, so it must already be valid JSON.
std::string envelope(std::string_view name, std::string_view value_json) {
  return "{\"name\":" + boost::json::serialize(boost::json::string(name)) + ",\"value\":" + std::string(value_json) +
         "}";
}

std::string EventStream::eol() const {
  switch (end_) {
    case LineEnd::Lf: return "\n";
    case LineEnd::CrLf: return "\r\n";
    case LineEnd::Cr: return "\r";
  }
  return "\n";
}

EventStream& EventStream::event(std::string_view name, std::string_view value_json) {
  return data({envelope(name, value_json)});
}

EventStream& EventStream::data(const std::vector<std::string>& lines) {
  std::string text;
  // The lines must not contain line breaks themselves, as the rest would lack its "data: " prefix.
  // The extra line end below makes the blank line that finishes the event.
  for (const auto& l : lines) text += "data: " + l + eol();
  return raw(text + eol());
}

EventStream& EventStream::raw(std::string bytes) {
  pieces_.push_back(std::move(bytes));
  // Keeps waits_ parallel to pieces_. After pause(100) and pause(50) the next piece waits 150 ms
  // and the one after it 0.
  waits_.push_back(pending_wait_);
  pending_wait_ = std::chrono::milliseconds(0);
  return *this;
}

EventStream& EventStream::pause(std::chrono::milliseconds wait) {
  pending_wait_ += wait;
  return *this;
}

EventStream& EventStream::break_off() {
  finish_ = Reply::End::BreakOff;
  return *this;
}

EventStream& EventStream::hold() {
  finish_ = Reply::End::Hold;
  return *this;
}

Reply EventStream::reply() const {
  Reply r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.pieces = pieces_;
  r.piece_delays = waits_;
  r.framing = Reply::Framing::Chunked;
  r.end = finish_;
  // An empty body would be written as nothing at all; a comment line keeps the head and the stream apart.
  if (r.pieces.empty()) {
    r.pieces.push_back(":" + eol());
    // A pause with no piece after it takes effect only here, in an otherwise empty stream.
    r.piece_delays.push_back(pending_wait_);
  }
  return r;
}

}  // namespace vq_test_gateway::bridge
