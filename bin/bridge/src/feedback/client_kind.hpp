#pragma once
// The receipt host of a stored or forwarded host-kind text.
#include <optional>
#include <string_view>

#include <veltranquist_models/feedback.hpp>

namespace veltranquist_bridge::feedback {

// None for a text that is not one of the seven host kinds.
std::optional<veltranquist_models::feedback::EvaluatorClient> client_kind(std::string_view host);
std::optional<veltranquist_models::feedback::EvaluatorClient> optional_client_kind(
    std::optional<std::string_view> host);

}  // namespace veltranquist_bridge::feedback
