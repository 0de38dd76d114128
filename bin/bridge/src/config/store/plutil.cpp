/*
 * Answers a single plutil command line inside the process, without starting a program. The file's
 * bytes go through plist::parse() to a value tree, through to_json() to a JSON value, and then to
 * text in the output's out field. Only a different program name gives an error result; wrong
 * arguments and failures with the file come back as a finished run with status 1, so callers have
 * to check the status too.
 */
#include <veltranquist_bridge/config/store/plutil.hpp>

#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::config::store::tools {

namespace {

ToolOutput failed(std::string err) { return ToolOutput{1, "", std::move(err)}; }

// None for a value JSON cannot hold.
std::optional<boost::json::value> to_json(const plist::Value& value) {
  // Calls to_json() again for members, and each container gives up as soon as one member has no
  // JSON form. One date deep inside an array therefore makes the whole conversion return nothing,
  // not a document with a gap.
  struct Visitor {
    std::optional<boost::json::value> operator()(const plist::Dict& d) const {
      boost::json::object o;
      for (const auto& [key, member] : d) {
        auto v = to_json(member);
        if (!v) return std::nullopt;
        o[key] = std::move(*v);
      }
      return boost::json::value(std::move(o));
    }
    std::optional<boost::json::value> operator()(const plist::Array& a) const {
      boost::json::array out;
      for (const auto& item : a) {
        auto v = to_json(item);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return boost::json::value(std::move(out));
    }
    std::optional<boost::json::value> operator()(const std::string& s) const { return boost::json::value(s); }
    std::optional<boost::json::value> operator()(std::int64_t i) const { return boost::json::value(i); }
    std::optional<boost::json::value> operator()(double d) const { return boost::json::value(d); }
    std::optional<boost::json::value> operator()(bool b) const { return boost::json::value(b); }
    std::optional<boost::json::value> operator()(const plist::Date&) const { return std::nullopt; }
    std::optional<boost::json::value> operator()(const plist::Data&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, value.storage());
}

}  // namespace

ToolResult PlutilStandIn::run(const std::string& program, const std::vector<std::string>& args) {
  if (program != "/usr/bin/plutil") return std::unexpected(tool_unavailable(program));
  if (args.size() != 5 || args[0] != "-convert" || args[1] != "json" || args[2] != "-o" || args[3] != "-")
    return failed("plutil: only \"-convert json -o - {file}\" is supported");
  const std::string& file = args[4];
  // The result has two layers: an error when reading failed, and an empty optional when there is
  // no file to read. Both must be ruled out before the double dereference below.
  auto text = fsutil::read_optional_bytes(file);
  if (!text) return failed(file + ": " + text.error().message());
  if (!*text) return failed(file + ": file does not exist or is not readable");
  auto root = plist::parse(**text);
  if (!root) return failed(file + ": Property List error: " + root.error().message());
  auto json = to_json(*root);
  if (!json) return failed(file + ": invalid object in plist for destination format");
  return ToolOutput{0, veltranquist_json::raw_to_string(*json), ""};
}

}  // namespace veltranquist_bridge::config::store::tools
