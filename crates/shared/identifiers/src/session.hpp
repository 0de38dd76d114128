#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::session {

VQ_UNCHECKED_ID(SessionId)

}  // namespace veltranquist_identifiers::session

namespace veltranquist_identifiers {
using session::SessionId;
}  // namespace veltranquist_identifiers
