/*
 * Keeps one gateway's model catalogue across failed probes and words the reason for a failure.
 */
#include <veltranquist_bridge/gateway/catalog.hpp>

namespace veltranquist_bridge::gateway::catalog {

std::string CatalogFetchError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // A null error gives an empty text.
        if constexpr (std::is_same_v<T, Fetch>)
          return c.error ? c.error->message() : std::string();
        else if constexpr (std::is_same_v<T, NotProbed>)
          return "gateway not probed";
        else
          return c.reason;
      },
      cause_);
}

void InferenceCatalog::apply(std::string_view gateway, std::uint64_t at_unix, const CatalogFetch& result) {
  if (result) {
    gateway_ = std::string(gateway);
    providers_ = *result;
    fetched_at_unix_ = at_unix;
    fetch_error_.reset();
    return;
  }
  // A failure for another gateway, or before any success, clears everything, itself included.
  if (fetched_at_unix_ && gateway_ == gateway) {
    // Failures at 100 and 160 keep 100, but the newer text.
    const auto since = fetch_error_ ? fetch_error_->since_unix : at_unix;
    fetch_error_ = FetchFailure{result.error().message(), since};
    return;
  }
  *this = InferenceCatalog{};
}

}  // namespace veltranquist_bridge::gateway::catalog
