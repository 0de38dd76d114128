/*
 * Turns install errors and finished steps into text. `message()` visits the cause and gives the
 * full sentence, `source_message()` goes through `SourceOf` for the text beneath it, and the
 * `debug` overloads print steps in a struct-like notation. They meet in `Partial`, whose message
 * prints the finished steps with `debug` and then the message of the error that stopped the run.
 */
#include <veltranquist_bridge/install/error.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/debug_quoted.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::install {

namespace {

using config::cat;

std::string display(const Path& p) { return sysproc::utf8_lossy(p.native()); }

}  // namespace

namespace {

// Overload resolution picks the case: an exact overload is preferred to the `const auto&` one at
// the end, which answers none. A case added to `InstallError::Cause` therefore compiles without an
// entry here and reports no source until it gets one.
struct SourceOf {
  std::optional<std::string> operator()(const InstallError::Partial& e) const {
    // One level only: this is the inner error's own message, not what lies beneath it. The pointer
    // may be null, and then there is no source.
    return e.source ? std::optional<std::string>(e.source->message()) : std::nullopt;
  }
  // `message()` already gives this error's own text for a `Config`, so the source is taken one
  // level further down.
  std::optional<std::string> operator()(const InstallError::Config& e) const { return e.error.source_message(); }
  std::optional<std::string> operator()(const InstallError::ConfigRead& e) const {
    return e.error.io ? std::optional<std::string>(e.error.io->message()) : std::nullopt;
  }
  std::optional<std::string> operator()(const InstallError::Bootstrap& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const InstallError::SystemOrgPluginsDenied& e) const {
    return e.source.message();
  }
  std::optional<std::string> operator()(const InstallError::Enumerate& e) const { return e.source.message(); }
  std::optional<std::string> operator()(const InstallError::Remove& e) const { return e.source.message(); }
  std::optional<std::string> operator()(const InstallError::Schedule& e) const { return e.source.message(); }
  std::optional<std::string> operator()(const InstallError::CleanLocalState& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const InstallError::LastSync& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const InstallError::MdmRemove& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const InstallError::ManagedProfileRemove& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const InstallError::CredentialPurge& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const InstallError::ScheduleRemove& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const InstallError::ScheduleCommand& e) const { return e.error.message(); }
  std::optional<std::string> operator()(const auto&) const { return std::nullopt; }
};

}  // namespace

std::string debug(const MdmDisplay& display_value) {
  struct Visitor {
    std::string operator()(const mdm_display::Snippet& s) const {
      return cat("Snippet { os: ", schedule::debug(s.os), ", snippet: ", debug_quoted(s.snippet), " }");
    }
    std::string operator()(const mdm_display::Applied& a) const {
      return cat("Applied { os: ", schedule::debug(a.os), ", report: ", a.report.debug(), " }");
    }
    std::string operator()(const mdm_display::MobileconfigPrepared& m) const {
      std::string lines;
      // An empty `lines` marks the first item. That works because a quoted item is at least its
      // two quotes long, so even an empty line makes the text non-empty and the next one gets its
      // comma.
      for (const auto& l : m.lines) lines += cat(lines.empty() ? "" : ", ", debug_quoted(l));
      return cat("MobileconfigPrepared { lines: [", lines, "] }");
    }
  };
  return std::visit(Visitor{}, display_value);
}

// The outcome cases nest, as in `Policy { outcome: Snippet { os: ..., snippet: "..." } }`.
// `GatewayConfigured` and `TrustConfigured` carry no data, so neither the URL nor the key shows up
// in the text.
std::string debug(const InstallStep& s) {
  struct Visitor {
    std::string operator()(const step::Directory& d) const {
      return cat("Directory(", debug_quoted(display(d.path)), ")");
    }
    std::string operator()(const step::Sentinel& d) const {
      return cat("Sentinel(", debug_quoted(display(d.path)), ")");
    }
    std::string operator()(const step::GatewayConfigured&) const { return "GatewayConfigured"; }
    std::string operator()(const step::TrustConfigured&) const { return "TrustConfigured"; }
    std::string operator()(const step::Policy& p) const { return cat("Policy { outcome: ", debug(p.outcome), " }"); }
    std::string operator()(const step::Schedule& p) const {
      return cat("Schedule { outcome: ", schedule::debug(p.outcome), " }");
    }
  };
  return std::visit(Visitor{}, s);
}

// No steps give `[]`, which is what a failure in the very first step shows.
std::string debug(const std::vector<InstallStep>& steps) {
  std::string out = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) out += cat(i == 0 ? "" : ", ", debug(steps[i]));
  return out + "]";
}

// With two cases, what is not `Io` must be `Mdm`. If `Cause` gets a third, `std::get` would throw
// `std::bad_variant_access` for it, here and in `source_message()`.
std::string ManagedProfileRemoveError::message() const {
  if (const auto* io = as<Io>()) return io->error.message();
  return std::get<Mdm>(cause_).error.message();
}

// An `Io` has nothing further beneath it and repeats the text of `message()`; an `Mdm` passes on
// what its own error names as the source.
std::optional<std::string> ManagedProfileRemoveError::source_message() const {
  if (const auto* io = as<Io>()) return io->error.message();
  return std::get<Mdm>(cause_).error.source_message();
}

// Unlike `SourceOf`, this visitor has no catch-all, so a case added to `Cause` does not compile
// until it has a text.
std::string InstallError::message() const {
  struct Visitor {
    std::string operator()(const Partial& e) const {
      // With the folder and the sentinel done and `MobileconfigUnsupported` as the source, this
      // reads `installation partially completed [Directory("/x"), Sentinel("/y")];
      // --apply-mobileconfig is only supported on macOS`. A null source leaves nothing after the
      // semicolon.
      return cat("installation partially completed ", debug(e.completed), "; ", e.source ? e.source->message() : "");
    }
    std::string operator()(const Config& e) const { return e.error.message(); }
    std::string operator()(const ConfigRead& e) const { return e.error.message(); }
    std::string operator()(const Trust& e) const { return e.error.message(); }
    std::string operator()(const BinaryPath& e) const {
      return cat("cannot determine current executable path: ", e.error.message());
    }
    std::string operator()(const OrgPluginsUnresolvable&) const {
      return "cannot resolve org-plugins directory for this OS";
    }
    std::string operator()(const Bootstrap& e) const { return cat("directory bootstrap failed: ", e.error.message()); }
    std::string operator()(const SystemOrgPluginsDenied& e) const {
      // The three escaped bytes are an em dash in UTF-8. The space after them also ends the last
      // escape, which would otherwise take in a hex digit that followed it.
      return cat("permission denied creating ", display(e.path),
                 " \xE2\x80\x94 Claude Desktop only reads org plugins from the system path. Re-run as root: `sudo ",
                 e.bin, " install --apply` (or use the install script). Underlying error: ", e.source.message());
    }
    std::string operator()(const CleanLocalState& e) const { return cat("clean local state: ", e.error.message()); }
    std::string operator()(const MetadataUnresolvable&) const { return "bridge metadata directory unresolvable"; }
    std::string operator()(const Enumerate& e) const {
      return cat("enumerate ", display(e.path), ": ", e.source.message());
    }
    std::string operator()(const Remove& e) const {
      return fsutil::with_context(cat("remove ", display(e.path)), e.source);
    }
    std::string operator()(const LastSync& e) const { return cat("last-sync sentinel: ", e.error.message()); }
    std::string operator()(const MdmRemove& e) const {
      return cat("managed settings removal failed: ", e.error.message());
    }
    std::string operator()(const ManagedProfileRemove& e) const {
      return cat("managed profile removal failed: ", e.error.message());
    }
    std::string operator()(const CredentialPurge& e) const {
      return cat("credential purge failed: ", e.error.message());
    }
    std::string operator()(const Sentinel& e) const {
      return cat("version sentinel write failed: ", e.error.message());
    }
    std::string operator()(const MdmApply& e) const { return cat("apply failed: ", e.error.message()); }
    std::string operator()(const MobileconfigApply& e) const {
      return cat("apply --mobileconfig failed: ", e.error.message());
    }
    std::string operator()(const MobileconfigUnsupported&) const {
      return "--apply-mobileconfig is only supported on macOS";
    }
    std::string operator()(const ScheduleApply& e) const {
      return cat("registering the scheduled sync job failed: ", e.reason);
    }
    std::string operator()(const ScheduleRemove& e) const {
      return cat("removing the scheduled sync job failed: ", e.error.message());
    }
    std::string operator()(const ScheduleCommand& e) const {
      return cat("registering the scheduled sync job failed: ", e.error.message());
    }
    std::string operator()(const ScheduleActivation& e) const {
      // Units `/a` and `/b` read `(/a, /b)`. They are named because the files are already written
      // when activation fails, and the reader needs them to activate by hand.
      std::string units;
      for (const auto& u : e.units) units += cat(units.empty() ? "" : ", ", display(u));
      return cat("scheduler units written (", units, ") but not activated: ", e.reason,
                 "; activate them by hand or re-run --apply-schedule where systemd --user is available");
    }
    std::string operator()(const ScheduleOsMismatch&) const {
      return "--apply-schedule can only register a job for the OS it runs on";
    }
    std::string operator()(const Schedule& e) const {
      return cat("failed to write ", e.path, ": ", e.source.message());
    }
  };
  return std::visit(Visitor{}, cause_);
}

std::optional<std::string> InstallError::source_message() const { return std::visit(SourceOf{}, cause_); }

// Copies of a `Partial` share one `source` through its `shared_ptr`, so copying an error copies
// the step list but not the chain beneath it.
InstallError::InstallError(const InstallError&) = default;
InstallError::InstallError(InstallError&&) noexcept = default;
InstallError& InstallError::operator=(const InstallError&) = default;
InstallError& InstallError::operator=(InstallError&&) noexcept = default;
InstallError::~InstallError() = default;

}  // namespace veltranquist_bridge::install
