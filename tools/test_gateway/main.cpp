// quenvar-test-gateway: the test gateway as a program, for demo scripts.
//
//   quenvar-test-gateway [--tls] [--port N] [--name HOST]... [--routes FILE]
//                        [--ca-out FILE] [--quiet] [--headers]
//                        [--bridge-plugins DIR [--pubkey-out FILE] [--email ADDR] [--manifest-extra FILE]]
//                        [--drive [--drive-document PATH=FILE]...] [--mcp]
//
// Prints "listening {origin}" once it accepts connections, then one line per
// request ("{method} {target}") unless --quiet, with --headers followed by its
// headers ("  name: value"; a bearer is shown by the first 8 hex digits of its
// SHA-256 only); stops on SIGINT or SIGTERM.
// The routes file is a JSON array of replies:
//   {"method": "GET", "path": "/health", "status": 200,
//    "headers": {"content-type": "application/json"}, "body": "{}",
//    "pieces": ["a", "b"], "framing": "content-length" | "chunked" | "close",
//    "delay_ms": 0, "piece_delay_ms": 0, "close_after": false, "drop": false,
//    "once": false}
// The proxy's loops find their endpoints: POST /v1/bridge/heartbeat answers
// that this bridge is supported and GET /v1/bridge/stream stays open without
// events (a routes file may replace both).
// With --bridge-plugins, it also serves a bridge manifest signed with a key made
// at start (written to --pubkey-out): one plugin per folder of DIR, each with
// every file below it, as a tar.gz archive and file by file, and the account's
// endpoints (health, identity, bridge profile and usage, device enrolment).
// --manifest-extra names a JSON object whose members join the manifest
// ("enabled_hosts", "managed_mcp_servers", "marketplaces", "skills", ...).
// With --drive, it serves an in-memory document store for the bridge's drive
// (what the bridge commits, it then serves back), empty or holding the file
// of each --drive-document at its gateway path.
// With --mcp, it also answers as a small MCP server (one tool, "search_docs") at
// /mcp; "{mcp}" in the extra manifest members stands for that url.
#include <vq_test_gateway/bridge_account.hpp>
#include <vq_test_gateway/bridge_content.hpp>
#include <vq_test_gateway/bridge_loops.hpp>
#include <vq_test_gateway/drive_store.hpp>
#include <vq_test_gateway/gateway.hpp>
#include <vq_test_mcp/server.hpp>

#include <boost/json.hpp>

#include <openssl/evp.h>

#include <optional>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace json = boost::json;
using vq_test_gateway::Gateway;
using vq_test_gateway::Reply;

namespace {

int usage() {
  std::cerr << "usage: quenvar-test-gateway [--tls] [--port N] [--name HOST]... [--routes FILE] "
               "[--ca-out FILE] [--quiet] [--headers] [--bridge-plugins DIR [--pubkey-out FILE] [--email ADDR] "
               "[--manifest-extra FILE]] [--drive [--drive-document PATH=FILE]...] [--mcp]\n";
  return 64;
}

// "Bearer fp:{8 hex digits}": a credential is never printed.
std::string fingerprinted(const std::string& value) {
  std::string token = value.rfind("Bearer ", 0) == 0 ? value.substr(7) : value;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return (value.rfind("Bearer ", 0) == 0 ? "Bearer fp:" : "fp:") + std::string(hex);
}

bool secret_header(const std::string& name) {
  std::string n = name;
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n == "authorization" || n == "x-api-key";
}

std::string str(const json::object& o, const char* key, std::string fallback = {}) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return fallback;
}

std::int64_t num(const json::object& o, const char* key, std::int64_t fallback) {
  if (auto* v = o.if_contains(key); v && v->is_int64()) return v->as_int64();
  return fallback;
}

bool flag(const json::object& o, const char* key) {
  if (auto* v = o.if_contains(key); v && v->is_bool()) return v->as_bool();
  return false;
}

bool load_routes(Gateway& gw, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "quenvar-test-gateway: cannot read " << path << "\n";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(text.str(), ec);
  if (ec || !doc.is_array()) {
    std::cerr << "quenvar-test-gateway: " << path << " is not a JSON array of routes\n";
    return false;
  }
  for (const auto& item : doc.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    Reply r;
    r.status = static_cast<unsigned>(num(o, "status", 200));
    r.body = str(o, "body");
    if (auto* h = o.if_contains("headers"); h && h->is_object())
      for (const auto& [k, v] : h->as_object())
        if (v.is_string()) r.headers.emplace_back(std::string(k), std::string(v.as_string()));
    if (auto* p = o.if_contains("pieces"); p && p->is_array())
      for (const auto& v : p->as_array())
        if (v.is_string()) r.pieces.emplace_back(v.as_string());
    const std::string framing = str(o, "framing", "content-length");
    if (framing == "chunked") r.framing = Reply::Framing::Chunked;
    if (framing == "close") r.framing = Reply::Framing::CloseDelimited;
    r.delay = std::chrono::milliseconds(num(o, "delay_ms", 0));
    r.piece_delay = std::chrono::milliseconds(num(o, "piece_delay_ms", 0));
    r.close_after = flag(o, "close_after");
    r.drop = flag(o, "drop");
    const std::string method = str(o, "method", "GET");
    const std::string route = str(o, "path", "/");
    if (flag(o, "once"))
      gw.once(method, route, std::move(r));
    else
      gw.on(method, route, std::move(r));
  }
  return true;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One plugin per folder, each with its files (paths relative to the folder, "/"-separated), in path order.
vq_test_gateway::bridge::ManifestSpec plugins_from(const std::filesystem::path& dir, const std::string& email) {
  namespace fs = std::filesystem;
  vq_test_gateway::bridge::ManifestSpec spec;
  spec.version = "2026-01-01T00:00:00Z-0000d3e0";
  spec.email = email;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) folders.push_back(e.path());
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    vq_test_gateway::bridge::PluginSpec plugin;
    plugin.id = folder.filename().string();
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) plugin.files.emplace_back(fs::relative(f, folder).generic_string(), read_all(f));
    spec.plugins.push_back(std::move(plugin));
  }
  return spec;
}

// The extra file's members: the manifest's own fields where it has them, the rest as they are.
bool add_manifest_extra(vq_test_gateway::bridge::ManifestSpec& spec, const std::filesystem::path& path) {
  boost::system::error_code ec;
  json::value doc = json::parse(read_all(path), ec);
  if (ec || !doc.is_object()) {
    std::cerr << "quenvar-test-gateway: " << path << " is not a JSON object\n";
    return false;
  }
  for (const auto& [key, value] : doc.as_object()) {
    if (key == "enabled_hosts" && value.is_array()) {
      for (const auto& h : value.as_array())
        if (h.is_string()) spec.enabled_hosts.emplace_back(h.as_string());
    } else if (key == "managed_mcp_servers") {
      spec.managed_mcp_servers = json::serialize(value);
    } else {
      if (!spec.extra_members.empty()) spec.extra_members += ",";
      spec.extra_members += json::serialize(json::string(key)) + ":" + json::serialize(value);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Gateway::Options opts;
  std::vector<std::string> names;
  std::string routes, ca_out, plugins_dir, pubkey_out, manifest_extra, email = "dev@quenvar.example";
  bool quiet = false, headers = false, drive = false, mcp = false;
  std::vector<std::pair<std::string, std::string>> documents;  // gateway path, file
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--headers") {
      headers = true;
    } else if (a == "--drive") {
      drive = true;
    } else if (a == "--mcp") {
      mcp = true;
    } else if (a == "--drive-document") {
      const char* v = value();
      const std::string spec = v ? v : "";
      const auto eq = spec.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      documents.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else if (a == "--port") {
      const char* v = value();
      if (!v) return usage();
      opts.port = static_cast<std::uint16_t>(std::stoi(v));
    } else if (a == "--name") {
      const char* v = value();
      if (!v) return usage();
      names.emplace_back(v);
    } else if (a == "--routes") {
      const char* v = value();
      if (!v) return usage();
      routes = v;
    } else if (a == "--ca-out") {
      const char* v = value();
      if (!v) return usage();
      ca_out = v;
    } else if (a == "--bridge-plugins" || a == "--pubkey-out" || a == "--email" || a == "--manifest-extra") {
      const char* v = value();
      if (!v) return usage();
      (a == "--bridge-plugins" ? plugins_dir
       : a == "--pubkey-out"   ? pubkey_out
       : a == "--email"        ? email
                               : manifest_extra) = v;
    } else {
      return usage();
    }
  }
  if (!names.empty()) opts.names = names;

  // Signals are taken by sigwait below, not by the server's thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Gateway gw(opts);
  vq_test_gateway::bridge::serve_heartbeat(gw);
  gw.on("GET", "/v1/bridge/stream", vq_test_gateway::bridge::EventStream().hold().reply());
  std::optional<vq_test_gateway::drive::DriveStore> store;
  if (drive) store.emplace(gw);
  if (!documents.empty() && !store) return usage();
  for (const auto& [path, file] : documents) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      std::cerr << "quenvar-test-gateway: cannot read " << file << "\n";
      return 1;
    }
    store->put(path, content);
  }
  std::optional<vq_test_mcp::McpServer> mcp_server;
  if (mcp) {
    mcp_server.emplace();
    mcp_server->on("initialize",
                   vq_test_mcp::Answer{.result = R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                                                 R"("serverInfo":{"name":"docs","version":"1.0.0"}})"});
    mcp_server->on("tools/list", vq_test_mcp::Answer::tools(
                                     R"([{"name":"search_docs","description":"Search the organisation's documents",)"
                                     R"("inputSchema":{"type":"object","properties":{"query":{"type":"string"}}}}])"));
    mcp_server->serve_on(gw, "/mcp");
  }
  if (!plugins_dir.empty()) vq_test_gateway::bridge::serve_account(gw, {.email = email});
  if (!routes.empty() && !load_routes(gw, routes)) return 1;
  vq_test_gateway::bridge::Signer signer;
  if (!plugins_dir.empty()) {
    auto spec = plugins_from(plugins_dir, email);
    if (!manifest_extra.empty() && !add_manifest_extra(spec, manifest_extra)) return 1;
    if (mcp_server) {
      for (auto* text : {&spec.managed_mcp_servers, &spec.extra_members})
        for (auto at = text->find("{mcp}"); at != std::string::npos; at = text->find("{mcp}"))
          text->replace(at, 5, gw.url("/mcp"));
    }
    vq_test_gateway::bridge::serve(gw, signer, spec);
    if (!pubkey_out.empty()) {
      std::ofstream out(pubkey_out);
      out << signer.public_key() << "\n";
      if (!out) {
        std::cerr << "quenvar-test-gateway: cannot write " << pubkey_out << "\n";
        return 1;
      }
    }
  }
  if (!ca_out.empty()) {
    std::ofstream out(ca_out);
    out << gw.ca_pem();
    if (!out) {
      std::cerr << "quenvar-test-gateway: cannot write " << ca_out << "\n";
      return 1;
    }
  }
  if (!quiet)
    gw.on_request([headers](const vq_test_gateway::CapturedRequest& r) {
      std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
      if (headers)
        for (const auto& [name, value] : r.headers)
          std::printf("  %s: %s\n", name.c_str(), secret_header(name) ? fingerprinted(value).c_str() : value.c_str());
      std::fflush(stdout);
    });
  std::printf("listening %s\n", gw.origin().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
