/*
 * Renders the host writers' errors as text in three forms: `message()` is the full sentence,
 * `source_message()` only the wrapped cause, and `debug()` the case name with its fields.
 * `message()` and `debug()` visit the variant with one overload per case, so a case added to
 * `Cause` without a matching overload does not compile. `source_message()` instead tests cases one
 * by one, and a new case falls through to none there until it is added by hand.
 */
#include <veltranquist_bridge/host_sync/error.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>

namespace veltranquist_bridge::host_sync::error {

using config::cat;

// With key "hooks", found "a string" and expected "an object", the text reads "{path}: `hooks` is
// a string, expected an object; not rewriting a foreign value".
std::string ForeignShape::message() const {
  return cat(path, ": `", key, "` is ", found, ", expected ", expected, "; not rewriting a foreign value");
}

// No prefix tells reading, writing and editing apart; the caller adds the context, as the `Toml`
// case of `ApplyError` does with its `what`.
std::string TomlError::message() const {
  struct Visitor {
    std::string operator()(const Deserialize& e) const { return e.error.message(); }
    std::string operator()(const Serialize& e) const { return e.reason; }
    std::string operator()(const Edit& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, cause_);
}

std::string ApplyError::message() const {
  struct Visitor {
    std::string operator()(const HashMismatch& e) const {
      return cat("hash mismatch for ", e.what, ": expected ", e.expected.as_str(), ", got ", e.actual);
    }
    std::string operator()(const UnsafePath& e) const { return cat("unsafe path in manifest: ", e.path); }
    std::string operator()(const UnsafePluginId& e) const {
      return cat("unsafe plugin id in manifest: ", e.id.as_str());
    }
    std::string operator()(const UnsafeSkillId& e) const { return cat("unsafe skill id in manifest: ", e.id.as_str()); }
    // Both skill names are given because either one can be renamed to resolve the clash.
    std::string operator()(const SkillDirCollision& e) const {
      return cat("skills ", e.first, " and ", e.second, " both map to the folder ", e.dir, "; rename one");
    }
    std::string operator()(const SkillFrontmatter& e) const {
      return cat("render frontmatter for skill ", e.skill.as_str(), ": ", e.source.message());
    }
    std::string operator()(const UnsafeAgentName& e) const { return cat("unsafe agent name in manifest: ", e.name); }
    std::string operator()(const PluginFetch& e) const { return cat("plugin fetch failed: ", e.error.message()); }
    std::string operator()(const StaleManifest& e) const {
      return cat("gateway no longer serves plugin ", e.plugin.as_str(),
                 " at the manifest's digest; the manifest is stale");
    }
    std::string operator()(const Superseded& e) const {
      return cat("gateway changed to ", e.current, " while syncing ", e.started);
    }
    std::string operator()(const ElevationRequired& e) const {
      return cat(e.what, " needs administrator approval: ", e.detail);
    }
    // The context already holds the operation and path when the error comes from `io_error`, so a
    // failed write reads "io error in write /a/b: " and then the system's reason.
    std::string operator()(const Io& e) const { return cat("io error in ", e.context, ": ", e.source.message()); }
    // Unlike `Io`, the context opens the text without a fixed prefix, so it has to make sense as
    // the start of the message.
    std::string operator()(const Step& e) const { return cat(e.context, ": ", e.source.text); }
    std::string operator()(const Serialize& e) const { return cat("serialize ", e.what, ": ", e.source); }
    std::string operator()(const PluginOAuth& e) const { return cat("plugin hook token: ", e.error.text); }
    // Passed on unchanged, since that text already begins with the file's path.
    std::string operator()(const ForeignShape& e) const { return e.message(); }
    // Nests two levels: "toml ", what was being handled, then the text of whichever `TomlError`
    // case is inside.
    std::string operator()(const Toml& e) const { return cat("toml ", e.what, ": ", e.source.message()); }
  };
  return std::visit(Visitor{}, cause_);
}

// At most one test can match, so their order does not matter. `message()` already ends with this
// same text in each of these cases, so printing both repeats it. Cases that wrap no other error,
// such as `HashMismatch` or `ForeignShape`, give none.
std::optional<std::string> ApplyError::source_message() const {
  if (auto* e = as<SkillFrontmatter>()) return e->source.message();
  if (auto* e = as<Io>()) return e->source.message();
  if (auto* e = as<Serialize>()) return e->source;
  if (auto* e = as<Step>()) return e->source.text;
  if (auto* e = as<Toml>()) return e->source.message();
  if (auto* e = as<PluginFetch>()) return e->error.message();
  if (auto* e = as<PluginOAuth>()) return e->error.text;
  return std::nullopt;
}

// Cases with one field are written as Name("value"), those with several as Name { field: "value",
// ... }.
std::string ApplyError::debug() const {
  struct Visitor {
    // Puts quotes around the text without escaping what is inside, so the result is meant for
    // reading and not for parsing back.
    static std::string q(std::string_view s) { return cat("\"", s, "\""); }
    std::string operator()(const HashMismatch& e) const {
      return cat("HashMismatch { what: ", q(e.what), ", expected: ", q(e.expected.as_str()), ", actual: ", q(e.actual),
                 " }");
    }
    std::string operator()(const UnsafePath& e) const { return cat("UnsafePath(", q(e.path), ")"); }
    std::string operator()(const UnsafePluginId& e) const { return cat("UnsafePluginId(", q(e.id.as_str()), ")"); }
    std::string operator()(const UnsafeSkillId& e) const { return cat("UnsafeSkillId(", q(e.id.as_str()), ")"); }
    std::string operator()(const SkillDirCollision& e) const {
      return cat("SkillDirCollision { first: ", q(e.first), ", second: ", q(e.second), ", dir: ", q(e.dir), " }");
    }
    std::string operator()(const SkillFrontmatter& e) const {
      return cat("SkillFrontmatter { skill: ", q(e.skill.as_str()), ", source: ", q(e.source.message()), " }");
    }
    std::string operator()(const UnsafeAgentName& e) const { return cat("UnsafeAgentName(", q(e.name), ")"); }
    // The gateway error brings its own debug form, so it is nested without quotes; other wrapped
    // errors appear as their quoted message text.
    std::string operator()(const PluginFetch& e) const { return cat("PluginFetch(", e.error.debug(), ")"); }
    std::string operator()(const StaleManifest& e) const { return cat("StaleManifest(", q(e.plugin.as_str()), ")"); }
    std::string operator()(const Superseded& e) const {
      return cat("Superseded { started: ", q(e.started), ", current: ", q(e.current), " }");
    }
    std::string operator()(const ElevationRequired& e) const {
      return cat("ElevationRequired { what: ", q(e.what), ", detail: ", q(e.detail), " }");
    }
    std::string operator()(const Io& e) const {
      return cat("Io { context: ", q(e.context), ", source: ", q(e.source.message()), " }");
    }
    std::string operator()(const Step& e) const {
      return cat("Step { context: ", q(e.context), ", source: ", q(e.source.text), " }");
    }
    std::string operator()(const Serialize& e) const {
      return cat("Serialize { what: ", q(e.what), ", source: ", q(e.source), " }");
    }
    std::string operator()(const PluginOAuth& e) const { return cat("PluginOAuth(", q(e.error.text), ")"); }
    std::string operator()(const ForeignShape& e) const {
      return cat("ForeignShape { path: ", q(e.path), ", key: ", q(e.key), ", found: ", q(e.found),
                 ", expected: ", q(e.expected), " }");
    }
    std::string operator()(const Toml& e) const {
      return cat("Toml { what: ", q(e.what), ", source: ", q(e.source.message()), " }");
    }
  };
  return std::visit(Visitor{}, cause_);
}

// Action "write" and path "/a/b" give the context "write /a/b". The path is turned into text here,
// so the error does not depend on the caller's path object afterwards.
ApplyError io_error(std::string_view action, const std::filesystem::path& path, fsutil::IoError source) {
  return ApplyError::Io{cat(action, " ", path.string()), std::move(source)};
}

}  // namespace veltranquist_bridge::host_sync::error
