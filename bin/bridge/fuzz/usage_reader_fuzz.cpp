// libFuzzer target for the proxy's usage reader: for any text, as a whole
// answer and as a stream event, it must decide exactly as reading the
// answer's records through the record layer does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <veltranquist_bridge/proxy/usage_reader.hpp>
#include <veltranquist_bridge_testing/proxy/usage_reference.hpp>

namespace {

namespace pu = veltranquist_bridge::proxy::usage;
namespace pt = veltranquist_bridge::proxy_test;

bool same(const std::optional<pu::UsageCounts>& a, const std::optional<pu::UsageCounts>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->input == b->input && a->output == b->output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!same(pu::answer_usage(text), pt::usage_by_records(text))) std::abort();
  if (!same(pu::event_usage(text), pt::event_usage_by_records(text))) std::abort();
  return 0;
}
