#include <veltranquist_bridge/cli/install.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::install {

namespace host = veltranquist_models::bridge::host;

std::string HostSelectionError::message() const {
  switch (kind) {
    case Kind::HostsNotAll: return "--hosts takes only 'all'; name individual hosts with --host <id>";
    case Kind::Both: return "pass either --hosts all or --host <id>, not both";
    case Kind::UnknownHost: return detail;
  }
  return {};
}

std::expected<std::optional<host::HostSet>, HostSelectionError> host_selection(const Flags& flags) {
  auto hosts = flags.list("--hosts");
  auto ids = flags.list("--host");
  for (const auto& h : hosts)
    if (h != "all") return std::unexpected(HostSelectionError{HostSelectionError::Kind::HostsNotAll, {}});
  if (!hosts.empty() && !ids.empty()) return std::unexpected(HostSelectionError{HostSelectionError::Kind::Both, {}});
  if (!hosts.empty()) {
    host::HostSet all;
    for (auto k : host::kAllHostKinds)
      if (!integration::registry::is_suppressed(k)) all.insert(k);
    return all;
  }
  if (ids.empty()) return std::optional<host::HostSet>{};
  host::HostSet picked;
  for (const auto& id : ids) {
    auto k = host::from_str(id);
    if (!k) return std::unexpected(HostSelectionError{HostSelectionError::Kind::UnknownHost, k.error().message()});
    picked.insert(*k);
  }
  return picked;
}

std::expected<std::vector<std::string>, std::string> parse_egress_allow_list(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    auto item = args::trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item == "loopback" ? "127.0.0.1" : std::string(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::unexpected("egress allow-list " + std::string(text) + " names no host");
  return out;
}

std::string InstallArgError::message() const {
  struct Text {
    std::string operator()(const UnknownOs& e) const {
      return e.flag + ": expected macos, windows or linux, got " + e.value;
    }
    std::string operator()(const InvalidGateway& e) const { return "--gateway: invalid URL: " + e.reason; }
    std::string operator()(const InvalidEgressList& e) const { return "--egress-allowed-hosts: " + e.reason; }
    std::string operator()(const HostSelectionError& e) const { return e.message(); }
  };
  return std::visit(Text{}, cause);
}

std::expected<InstallOptions, InstallArgError> install_options(const Flags& flags) {
  InstallOptions out;
  for (auto [flag, slot] : {std::pair{"--print-mdm", &out.print_mdm},
                            std::pair{"--emit-schedule-template", &out.emit_schedule_template}}) {
    auto v = flags.value(flag);
    if (v && *v != "macos" && *v != "windows" && *v != "linux")
      return std::unexpected(InstallArgError{InstallArgError::UnknownOs{flag, *v}});
    *slot = std::move(v);
  }
  if (auto g = flags.value("--gateway")) {
    auto url = veltranquist_identifiers::ValidatedUrl::try_new(std::string(args::trim(*g)));
    if (!url) return std::unexpected(InstallArgError{InstallArgError::InvalidGateway{url.error().message()}});
    out.gateway = std::move(*url);
  }
  if (auto e = flags.value("--egress-allowed-hosts")) {
    auto list = parse_egress_allow_list(*e);
    if (!list) return std::unexpected(InstallArgError{InstallArgError::InvalidEgressList{list.error()}});
    out.egress_allowed_hosts = std::move(*list);
  }
  auto hosts = host_selection(flags);
  if (!hosts) return std::unexpected(InstallArgError{hosts.error()});
  out.hosts = std::move(*hosts);
  return out;
}

ExitStatus cmd_install(const Invocation& in) {
  auto options = install_options(in.flags);
  if (!options) {
    stdio::diag(options.error().message());
    return ExitStatus::Usage;
  }
  stdio::diag("install: not available in this build");
  return ExitStatus::Failure;
}

}  // namespace veltranquist_bridge::cli::install
