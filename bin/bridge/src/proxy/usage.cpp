// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/usage.hpp>

#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/unicode.hpp>

namespace veltranquist_bridge::proxy::usage {

namespace {

// Later counts replace earlier ones and are not added; an absent count keeps the old value. Input
// 12 and output 1 followed by output 40 alone gives 12 and 40.
void take(const UsageCounts& u, std::uint64_t& input, std::uint64_t& output) {
  if (u.input) input = *u.input;
  if (u.output) output = *u.output;
}

// Reads one line, with or without its line break, which the trim removes. Lines that are not valid
// UTF-8, carry another field or hold the [DONE] marker leave the counts as they are.
void observe_line(UsageTap::EventStream& s, std::string_view raw) {
  if (!sysproc::is_valid_utf8(raw)) return;
  auto line = veltranquist_identifiers::unicode::trim(raw);
  if (!line.starts_with("data:")) return;
  auto payload = veltranquist_identifiers::unicode::trim(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  if (auto counts = event_usage(payload)) take(*counts, s.input, s.output);
}

// Hands each piece on unchanged and lets the tap read it on the way. Both next() and try_next() go
// through seen(), so no chunk is missed whichever one the reader uses.
class Tapped final : public message::BodySource {
 public:
  Tapped(UsageTap tap, std::unique_ptr<message::BodySource> inner) : guard_(std::move(tap)), inner_(std::move(inner)) {}

  message::Task<Item> next() override { co_return seen(co_await inner_->next()); }
  std::optional<Item> try_next() override {
    auto piece = inner_->try_next();
    if (!piece) return std::nullopt;
    return seen(std::move(*piece));
  }

 private:
  Item seen(Item piece) {
    // The usage is recorded when the stream is dropped, after the answer's last write.
    if (piece && *piece) guard_.tap().observe(**piece);
    return piece;
  }

  TapGuard guard_;
  std::unique_ptr<message::BodySource> inner_;
};

}  // namespace

bool is_messages_path(std::string_view path) { return path.ends_with("/messages"); }

// Searches within the header value, so parameters such as a charset do not matter. The match is
// case-sensitive, and any other type turns the tap off.
UsageTap UsageTap::for_content_type(std::string_view content_type, TapContext ctx) {
  if (content_type.find("text/event-stream") != std::string_view::npos) return UsageTap(EventStream{}, std::move(ctx));
  if (content_type.find("application/json") != std::string_view::npos) return UsageTap(Json{}, std::move(ctx));
  return UsageTap(Off{}, std::move(ctx));
}

void UsageTap::observe(std::string_view chunk) {
  if (auto* j = std::get_if<Json>(&state_)) {
    // The size is tested before the append, so the buffer can pass kJsonKeep by up to one chunk.
    // Later chunks are then dropped.
    if (j->buffer.size() < kJsonKeep) j->buffer.append(chunk);
    return;
  }
  auto* s = std::get_if<EventStream>(&state_);
  if (!s) return;
  // Only the incomplete last line is kept between chunks, and only while it is
  // short: one endless line from upstream must not grow the proxy's memory.
  const auto keep = [s](std::string_view tail) {
    if (s->line.size() + tail.size() > kLineKeep) {
      s->line.clear();
      s->line.shrink_to_fit();
      s->overlong = true;
    } else {
      s->line.append(tail);
    }
  };
  std::size_t start = 0;
  if (s->overlong) {
    // Still inside a line that was given up: everything up to its line break is skipped, and
    // reading resumes with the next line.
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) return;
    s->overlong = false;
    start = nl + 1;
  } else if (!s->line.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      keep(chunk);
      return;
    }
    // Appended without the length check, because the line is read and cleared at once.
    s->line.append(chunk.substr(0, nl + 1));
    observe_line(*s, s->line);
    s->line.clear();
    start = nl + 1;
  }
  // Whole lines are read in place, without a copy. With "data: {" kept, the chunk "}\n\nda"
  // completes the first line above, passes an empty line here and leaves "da" to keep.
  for (;;) {
    const auto nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    observe_line(*s, chunk.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  keep(chunk.substr(start));
}

std::size_t UsageTap::kept_bytes() const {
  if (const auto* s = std::get_if<EventStream>(&state_)) return s->line.size();
  if (const auto* j = std::get_if<Json>(&state_)) return j->buffer.size();
  return 0;
}

std::pair<std::uint64_t, std::uint64_t> UsageTap::counts() const {
  if (const auto* s = std::get_if<EventStream>(&state_)) return {s->input, s->output};
  if (const auto* j = std::get_if<Json>(&state_)) {
    // The body is parsed here, not while it streams, and again on each call. A body without
    // readable usage counts as zero.
    const auto r = answer_usage(j->buffer);
    if (!r) return {0, 0};
    return {r->input.value_or(0), r->output.value_or(0)};
  }
  return {0, 0};
}

void TapGuard::finish() {
  if (consumed_) return;
  // Set first, so a second call cannot record the same answer twice.
  consumed_ = true;
  if (tap_.is_off()) return;
  const auto [in, out] = tap_.counts();
  // An answer without any usage is not recorded, so it does not count as a message either.
  if (in != 0 || out != 0) record_usage(tap_.context(), in, out);
}

void record_usage(const TapContext& ctx, std::uint64_t input, std::uint64_t output) {
  if (!ctx.stats) return;
  // fetch_add returns the old value: after 41 messages this one logs 42, and concurrent answers
  // get different totals.
  const auto total = ctx.stats->messages_total.fetch_add(1) + 1;
  ctx.stats->tokens_in_total.add(input);
  ctx.stats->tokens_out_total.add(output);
  if (!ctx.activity) return;
  thread_local activity::LineText line;
  // The line is reused by the thread and still holds the text of its last call.
  line.clear();
  line.literal("tokens: +").number(input).literal(" in / +").number(output);
  line.literal(" out (total ").number(total).literal(" msgs)");
  ctx.activity->append_at(activity::LogLevel::Info, line);
}

std::unique_ptr<message::BodySource> wrap_response_stream(std::string_view content_type, bool tap_wanted,
                                                          TapContext ctx,
                                                          std::unique_ptr<message::BodySource> upstream) {
  auto tap = tap_wanted ? UsageTap::for_content_type(content_type, std::move(ctx)) : UsageTap::off();
  // With the tap off, the stream goes back unwrapped and its chunks take no extra step.
  if (tap.is_off()) return upstream;
  return std::make_unique<Tapped>(std::move(tap), std::move(upstream));
}

}  // namespace veltranquist_bridge::proxy::usage
