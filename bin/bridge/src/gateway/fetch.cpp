#include <veltranquist_bridge/gateway/fetch.hpp>

namespace veltranquist_bridge::gateway::fetch {

std::string_view as_str(Freshness f) { return f == Freshness::Fresh ? "Fresh" : "Memo"; }

}  // namespace veltranquist_bridge::gateway::fetch
