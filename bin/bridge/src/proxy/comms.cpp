// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/comms.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/comms/events.hpp>
#include <veltranquist_bridge/proxy/comms/inbox.hpp>
#include <veltranquist_bridge/proxy/drive_signal.hpp>
#include <veltranquist_bridge/proxy/token_cache.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

namespace veltranquist_bridge::proxy::comms {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::comms";

std::string_view message_id_of(const CommsAnnouncement& a) { return a.message_id.as_str(); }

}  // namespace

std::string CommsError::message() const {
  struct Text {
    std::string operator()(const TokenFailed& t) const { return "token: " + t.error.message(); }
    std::string operator()(const HttpFailed& h) const { return "http: " + h.error.message(); }
    std::string operator()(const Unauthorized&) const { return "gateway rejected the comms subscription"; }
    std::string operator()(const StatusFailed& s) const {
      return "gateway answered " + std::to_string(s.status) + ": " +
             (s.rejection ? s.rejection->display() : std::string("no response body"));
    }
    std::string operator()(const Oversized& o) const {
      return "event stream sent more than " + std::to_string(o.limit) + " bytes without an event end";
    }
  };
  return std::visit(Text{}, v);
}

// Doubles and caps: from 1 second the results are 2, 4, 8, 16 and 32, then 64 exceeds the limit
// and becomes 60, where it stays.
std::chrono::seconds next_backoff(std::chrono::seconds current) {
  return current * 2 > kMaxBackoff ? kMaxBackoff : current * 2;
}

void deliver(const CommsAnnouncement& a) {
  // The lambda gathers each way the delivery can fail into one result, so that a single warning
  // below covers them and the caller sees no error.
  auto written = [&]() -> inbox::InboxResult<> {
    const std::string id(message_id_of(a));
    if (!a.session_id) return std::unexpected(inbox::InboxError{inbox::NoSession{id}});
    auto path = inbox::inbox_path(a.session_id->as_str());
    if (!path) return std::unexpected(inbox::InboxError{inbox::UnusableSession{id}});
    std::string line;
    line.reserve(128);
    line = veltranquist_json::to_string(a);
    // The line break belongs to the same append as the JSON, so both are written under one hold of
    // the inbox file's lock and another writer's record cannot come between them.
    line.push_back('\n');
    return inbox::append_line(*path, line);
  }();
  if (!written)
    obs::warn(kTarget, "comms announcement dropped: it could not be written to the inbox",
              {{"message_id", std::string(message_id_of(a))}, {"error", written.error().message()}});
}

namespace {

// A revision or presence event for the drive loop; a value that does not read is skipped.
template <class Event, class Signal>
void send_event(const boost::json::value& value, const drive_signal::DriveSignals* signals) {
  // Decoding comes before the check for a receiver, so a malformed event is logged even when
  // `signals` is null.
  auto event = veltranquist_json::from_raw<Event>(value);
  if (!event) {
    obs::warn(kTarget, "bridge stream frame did not decode; it is skipped", {{"error", event.error().message()}});
    return;
  }
  if (signals) signals->send(Signal{std::make_unique<const Event>(std::move(*event))});
}

}  // namespace

// Works in two steps because the shape of the value depends on the name: the envelope is read
// first, then its value as the type that name calls for. Text that is no envelope, or one that
// lacks a name or a value, is dropped without a log line, as is a name that no branch takes. A
// known message, revision or presence event that does not decode is logged and skipped, so one bad
// frame does not end the stream.
void handle_frame(std::string_view data, const drive_signal::DriveSignals* signals) {
  namespace events = veltranquist_models::documents::events;
  auto envelope = veltranquist_json::from_str<AgUiEnvelope>(data);
  if (!envelope || !envelope->name || !envelope->value) return;
  const auto& name = *envelope->name;
  if (name == "comms.message") {
    auto announcement = veltranquist_json::from_raw<CommsAnnouncement>(*envelope->value);
    if (!announcement) {
      obs::warn(kTarget, "bridge stream frame did not decode; it is skipped",
                {{"error", announcement.error().message()}});
      return;
    }
    obs::debug(kTarget, "comms announcement received",
               {{"message_id", std::string(message_id_of(*announcement))}, {"class", announcement->delivery_class}});
    deliver(*announcement);
  } else if (name == events::kRevisionCreated) {
    send_event<events::DocumentRevisionCreatedEvent, drive_signal::RevisionCreated>(*envelope->value, signals);
  } else if (name == events::kPresence) {
    send_event<events::DocumentPresenceEvent, drive_signal::Presence>(*envelope->value, signals);
  } else if (auto notice = drive_signal::notice_for(name, *envelope->value)) {
    if (signals)
      signals->send(drive_signal::Notice{std::make_unique<const drive_signal::DriveNotice>(std::move(*notice))});
  }
}

gateway::http::ClientOptions stream_client_options() {
  gateway::http::ClientOptions o;
  o.ipv4_first = true;
  o.connect_timeout = std::chrono::seconds(15);
  o.max_idle_per_host = 1;
  // The gateway may send nothing for hours; probes after 30 silent seconds,
  // 10 seconds apart, find a dead peer within about a minute, the longest
  // back-off of the loop.
  o.tcp_keepalive = gateway::http::ClientOptions::TcpKeepalive{
      .idle = std::chrono::seconds(30), .interval = std::chrono::seconds(10), .count = 3};
  return o;
}

// `in` is held by reference across every suspension, so it must outlive the task; run_loop keeps
// it in its own coroutine frame. The URL is taken by value and needs no such care. The task
// succeeds only when the gateway ends the body; each other ending is a CommsError.
runtime::Task<std::expected<void, CommsError>> subscribe_once(const LoopInputs& in, std::string gateway_url) {
  auto bearer = co_await in.token_cache->current(token_cache::kMinTtlSecs);
  if (!bearer) co_return std::unexpected(CommsError{TokenFailed{std::move(bearer.error())}});
  gateway::http::Request req(gateway::http::Method::Get, gateway::auth::join_url(gateway_url, kEndpoint));
  req.headers.append("Authorization", "Bearer " + bearer->token);
  auto sent = co_await in.client->send(std::move(req));
  if (!sent) co_return std::unexpected(CommsError{HttpFailed{std::move(sent.error())}});
  // The token cache is told of the refusal here because run_loop treats this error like any other:
  // it waits and asks the cache for a token again.
  if (sent->status == 401) {
    (void)in.token_cache->reject_upstream(kEndpoint);
    co_return std::unexpected(CommsError{Unauthorized{}});
  }
  if (sent->status < 200 || sent->status > 299) {
    // The body is read before returning so that the gateway's own explanation, if there is one,
    // reaches the log through CommsError::message.
    auto [status, rejection] = co_await gateway::read_rejection(*sent);
    co_return std::unexpected(CommsError{StatusFailed{status, std::move(rejection)}});
  }
  obs::info(kTarget, "comms stream open");
  // A new reader for each connection, so that a line or character cut off when the last stream
  // ended is not joined to the start of this one.
  events::EventReader reader(in.max_pending);
  std::vector<std::string> frames;
  for (;;) {
    auto chunk = co_await sent->body.next();
    if (!chunk) co_return std::unexpected(CommsError{HttpFailed{std::move(chunk.error())}});
    // An empty chunk value marks the end of the body. It is returned as success, which makes
    // run_loop reset its back-off.
    if (!*chunk) co_return std::expected<void, CommsError>{};
    const bool kept = reader.feed(**chunk, frames);
    // Frames come before the check of `kept`: a chunk can complete some events and still leave too
    // much text pending, and the completed ones are delivered before the stream is given up.
    for (const auto& f : frames) handle_frame(f, in.drive_signals.get());
    // feed appends to the vector, so leftover frames would be handled again with the next chunk.
    frames.clear();
    if (!kept) co_return std::unexpected(CommsError{Oversized{in.max_pending}});
  }
}

runtime::Task<void> run_loop(LoopInputs in) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto sleep = in.sleep ? in.sleep : [](std::chrono::seconds d) { return runtime::sleep_for(d); };
  auto backoff = kFirstBackoff;
  for (;;) {
    // Read anew in each round, so that a connection made after a configuration change goes to the
    // new gateway.
    const std::string gateway_url = in.runtime_config->snapshot()->gateway_url;
    auto generation = in.token_cache->watch_generation();
    // The watcher is brought up to date before the request starts, so that changed() below waits
    // for a later reset and not for one already taken into account.
    generation.borrow_and_update();
    // Runs the stream and the watcher together; the first to finish cancels the other. Index 0
    // holds the stream's result, and a CommsError counts as finishing too, since it is a returned
    // value and not an exception. Index 1 means the generation changed.
    auto outcome = co_await (subscribe_once(in, gateway_url) || generation.changed());
    if (outcome.index() == 1) {
      obs::info(kTarget, "comms stream dropped: runtime config swapped", {{"gateway", gateway_url}});
      // The earlier failures belong to the old configuration, so the new one is tried at once and
      // with a fresh back-off.
      backoff = kFirstBackoff;
      continue;
    }
    auto& ended = std::get<0>(outcome);
    if (ended) {
      obs::info(kTarget, "comms stream closed by the gateway; reconnecting");
      backoff = kFirstBackoff;
      // Even a clean close is followed by a one second pause, which keeps a gateway that closes
      // each stream at once from being called in a tight loop.
      co_await sleep(kFirstBackoff);
      continue;
    }
    // The proxy stopping cancels the stream's read: not a failure to report.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      co_return;
    // Doubled before the wait, so failures in a row wait 2, 4, 8, 16, 32 and then 60 seconds. A
    // stream that was open for hours and then broke also counts as a failure; only a clean close
    // or a configuration swap resets the value.
    backoff = next_backoff(backoff);
    obs::warn(kTarget, "comms stream failed",
              {{"error", ended.error().message()}, {"retry_in", std::to_string(backoff.count()) + "s"}});
    co_await sleep(backoff);
  }
}

}  // namespace veltranquist_bridge::proxy::comms
