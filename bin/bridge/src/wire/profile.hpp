#pragma once
// The account panel's reply: who is signed in, the organisation's bridge
// profile and the account's usage, the last two as the gateway sent them. The
// cached token is described by its length and lifetime only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/wire/ipc/bridge_error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/api/cloud/usage.hpp>
#include <veltranquist_models/bridge/gateway.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::wire::profile {

struct ProfileIdentity {
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> display_name;
  std::optional<std::string> provider;  // identity provider of the sign-in
  std::vector<std::string> roles;
  std::optional<std::uint64_t> exp_unix;  // expiry of the gateway token
  std::optional<std::uint64_t> verified_at_unix;
  std::optional<std::uint64_t> token_length;
  std::optional<std::uint64_t> token_ttl_seconds;
  veltranquist_models::bridge::gateway::ExtraMembers extra;  // further claims, in key order

  bool operator==(const ProfileIdentity&) const = default;
};
VQ_JSON_RECORD(ProfileIdentity, opt("email", &ProfileIdentity::email).with_null(),
               opt("user_id", &ProfileIdentity::user_id).with_null(),
               opt("tenant_id", &ProfileIdentity::tenant_id).with_null(),
               opt("display_name", &ProfileIdentity::display_name).with_null(),
               opt("provider", &ProfileIdentity::provider).with_null(), def("roles", &ProfileIdentity::roles),
               opt("exp_unix", &ProfileIdentity::exp_unix).with_null(),
               opt("verified_at_unix", &ProfileIdentity::verified_at_unix).with_null(),
               opt("token_length", &ProfileIdentity::token_length).with_null(),
               opt("token_ttl_seconds", &ProfileIdentity::token_ttl_seconds).with_null(),
               def("extra", &ProfileIdentity::extra))

struct ProfileView {
  std::string gateway;  // the gateway base URL the profile came from
  ProfileIdentity identity;
  veltranquist_models::bridge::profile::BridgeProfileResponse bridge_profile;
  veltranquist_models::api::cloud::usage::BridgeProfileUsage usage;

  bool operator==(const ProfileView&) const = default;
};
VQ_JSON_RECORD(ProfileView, req("gateway", &ProfileView::gateway), req("identity", &ProfileView::identity),
               req("bridge_profile", &ProfileView::bridge_profile), req("usage", &ProfileView::usage))

// The view as a reply's value, the text the record layer writes read back; one
// that cannot be encoded is the error "reply encode failed: {}". Compiled here
// once, so the handlers that answer with it do not instantiate the encoder.
std::expected<boost::json::value, ipc::BridgeError> reply_value(const ProfileView& view);

}  // namespace veltranquist_bridge::wire::profile
