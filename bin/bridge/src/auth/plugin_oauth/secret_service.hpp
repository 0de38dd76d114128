#pragma once
// The freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC) on the
// session bus, reached through libsecret. libsecret has no static archive, so
// it is loaded when a secret is first needed: commands that never touch a
// secret do not load it, and a machine without it keeps its secrets in files.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <veltranquist_bridge/auth/plugin_oauth/secret_store.hpp>

namespace veltranquist_bridge::auth::plugin_oauth::secret_store {

// The session's Secret Service, or why there is none: no session bus in `env`,
// no libsecret on the machine, or nothing answering for the service on the bus.
// Items are generic secrets with the attributes "service" and "account".
// A bus that gives no answer within `answer_within` counts as offering none.
[[nodiscard]] std::expected<std::shared_ptr<SecretStore>, std::string> open_secret_service(
    const environment::Environment& env, std::chrono::milliseconds answer_within = std::chrono::seconds(10));

}  // namespace veltranquist_bridge::auth::plugin_oauth::secret_store
