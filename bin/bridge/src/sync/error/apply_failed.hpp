#pragma once
// A host writer failed while the run applied the manifest.
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync {
// The host writers' error, as the run carries it.
using host_sync::ApplyError;
}  // namespace veltranquist_bridge::sync

namespace veltranquist_bridge::sync::error {

struct ApplyFailed {
  ApplyError error;
};

}  // namespace veltranquist_bridge::sync::error

namespace veltranquist_bridge::sync {
// `Superseded` stays `Superseded`; everything else is `ApplyFailed`.
SyncError apply_error_to_sync(const ApplyError& error);
// `ApplyFailed` holding the error, whatever its kind.
SyncError apply_failed(const ApplyError& error);
}  // namespace veltranquist_bridge::sync
