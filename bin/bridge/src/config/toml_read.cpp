#include <veltranquist_bridge/config/toml_read.hpp>

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

namespace veltranquist_bridge::config::toml_read {

namespace vj = veltranquist_json;

namespace {

class Builder {
 public:
  explicit Builder(vj::Document& doc) : doc_(doc) {}

  void node(const toml::node& n) {
    auto pos = position(n.source());
    if (auto* t = n.as_table()) {
      auto i = doc_.push(vj::Kind::Object, pos, pos);
      // toml++ keeps keys sorted; walk them in the order of the text.
      std::vector<std::pair<const toml::key*, const toml::node*>> members;
      for (const auto& [k, v] : *t) members.emplace_back(&k, &v);
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        const auto& sa = a.first->source().begin;
        const auto& sb = b.first->source().begin;
        return sa.line != sb.line ? sa.line < sb.line : sa.column < sb.column;
      });
      for (const auto& [k, v] : members) {
        auto kp = position(k->source());
        doc_.push_string(k->str(), kp, kp);
        node(*v);
      }
      close(i, static_cast<std::uint32_t>(members.size()));
    } else if (auto* a = n.as_array()) {
      auto i = doc_.push(vj::Kind::Array, pos, pos);
      for (const auto& e : *a) node(e);
      close(i, static_cast<std::uint32_t>(a->size()));
    } else if (auto* s = n.as_string()) {
      doc_.push_string(s->get(), pos, pos);
    } else if (auto* v = n.as_integer()) {
      doc_.mutable_node(doc_.push(vj::Kind::Int64, pos, pos)).i = v->get();
    } else if (auto* f = n.as_floating_point()) {
      doc_.mutable_node(doc_.push(vj::Kind::Double, pos, pos)).d = f->get();
    } else if (auto* b = n.as_boolean()) {
      doc_.mutable_node(doc_.push(vj::Kind::Bool, pos, pos)).b = b->get();
    } else {
      // Dates and times have no JSON type. They stand as a one-member table holding
      // their text, so that a text, boolean or URL setting refuses them by type
      // instead of taking a date for a text.
      std::ostringstream os;
      n.visit([&](const auto& leaf) { os << leaf; });
      auto i = doc_.push(vj::Kind::Object, pos, pos);
      doc_.push_string("$__toml_private_datetime", pos, pos);
      doc_.push_string(os.str(), pos, pos);
      close(i, 1);
    }
  }

 private:
  std::uint32_t position(const toml::source_region& r) {
    auto& table = doc_.external_positions();
    table.emplace_back(r.begin.line, r.begin.column);
    return static_cast<std::uint32_t>(table.size() - 1);
  }
  void close(std::uint32_t i, std::uint32_t count) {
    auto& n = doc_.mutable_node(i);
    n.span.a = count;
    n.span.b = doc_.size();
  }
  vj::Document& doc_;
};

}  // namespace

std::expected<vj::Document, vj::Error> to_document(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    vj::Error err;
    err.text = std::string(e.description());
    err.line = e.source().begin.line;
    err.column = e.source().begin.column;
    return std::unexpected(std::move(err));
  }
  vj::Document doc;
  doc.external_positions().emplace_back(1, 1);  // the document itself
  Builder(doc).node(table);
  // The root table has no source region of its own.
  doc.mutable_node(0).begin = 0;
  doc.mutable_node(0).set_end(0);
  return doc;
}

}  // namespace veltranquist_bridge::config::toml_read
