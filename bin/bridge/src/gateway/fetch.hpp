#pragma once
// What a caller of the content downloads chooses per request.
#include <cstdint>
#include <string>
#include <string_view>

namespace veltranquist_bridge::gateway::fetch {

// Whether the manifest request may be answered from caches on the way.
enum class Freshness : std::uint8_t {
  Memo = 0,   // plain conditional request
  Fresh = 1,  // every cache on the way revalidates ("cache-control: no-cache")
};

// "Memo" or "Fresh".
std::string_view as_str(Freshness f);

// The release lookup's path and query: the platform as given (not encoded),
// then "&refresh=true" when asked.
std::string latest_release_path(std::string_view platform, bool refresh);

}  // namespace veltranquist_bridge::gateway::fetch
