/*
 * Looks up messages by key and fills their placeholders, brand names first and call arguments
 * second. The shared catalogue is built at the first lookup from the embedded text plus a locale
 * override, whose entries win. The configuration folder and short name count only at that moment,
 * so their sources must be set before it; the app and vendor names are fetched anew for each t or
 * t_args call.
 */
#include <veltranquist_bridge/i18n.hpp>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/web_assets.hpp>
#include <veltranquist_identifiers/unicode.hpp>

#include <atomic>
#include <cstdlib>

namespace veltranquist_bridge::i18n {

namespace {

// The brand slot's names; tests may point the lookup elsewhere.
BrandNames default_brand() {
  const auto& b = brand::get();
  return BrandNames{b.app_name, b.vendor, b.short_name};
}

std::optional<std::filesystem::path> default_config_dir() { return basedirs::config_dir(); }

// Null means the built-in default. The setters' release stores pair with the acquire loads, so a
// source can be swapped without a lock while other threads look up messages.
std::atomic<BrandSource> g_brand_source{nullptr};
std::atomic<ConfigDirSource> g_config_dir_source{nullptr};

using veltranquist_identifiers::unicode::trim;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since it would match at each position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A folder, an unreadable file or text that is not UTF-8 is simply no override.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void set_brand_source(BrandSource source) { g_brand_source.store(source, std::memory_order_release); }

void set_config_dir_source(ConfigDirSource source) { g_config_dir_source.store(source, std::memory_order_release); }

BrandNames current_brand() {
  const BrandSource source = g_brand_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : default_brand();
}

Catalog Catalog::parse(std::string_view text) {
  Catalog catalog;
  catalog.merge(text);
  return catalog;
}

void Catalog::merge(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline the count is npos, which takes the rest, so the last line needs no
    // terminator.
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // "a = b=c" stores "b=c" under "a". "a =" stores an empty message, which still counts as
    // found, so an override can blank a text.
    const std::string_view message = trim(line.substr(eq + 1));
    messages_.insert_or_assign(std::string(key), std::string(message));
  }
}

// The pointer leads into the map's own node: rehashing during a later merge leaves it valid, but
// merging the same key changes the text behind it.
const std::string* Catalog::find(std::string_view key) const {
  const auto it = messages_.find(key);
  return it == messages_.end() ? nullptr : &it->second;
}

std::string Catalog::lookup(std::string_view key, const BrandNames& brand) const {
  const std::string* message = find(key);
  if (message == nullptr) return std::string(key);
  return fill_brand(*message, brand);
}

// Brand names must go in first, because fill_args drops placeholders that have no matching
// argument and would erase "{ $app }".
std::string Catalog::lookup_args(std::string_view key, std::span<const Arg> args, const BrandNames& brand) const {
  return fill_args(lookup(key, brand), args);
}

std::optional<std::string> locale_from_lang(const char* lang) {
  if (lang == nullptr) return std::nullopt;
  // With no dot, find gives npos and the whole value is kept, so "C" is a locale like any other.
  std::string locale(std::string_view(lang).substr(0, std::string_view(lang).find('.')));
  for (char& c : locale) {
    if (c == '_') c = '-';
  }
  return locale;
}

std::filesystem::path override_path(const std::filesystem::path& config_dir, std::string_view short_name,
                                    std::string_view locale) {
  return config_dir / std::filesystem::path(short_name) / "i18n" / std::filesystem::path(locale) / "bridge.ftl";
}

Catalog build_catalog(std::string_view embedded_text, const char* lang,
                      const std::optional<std::filesystem::path>& config_dir, std::string_view short_name) {
  Catalog catalog = Catalog::parse(embedded_text);
  const std::optional<std::string> locale = locale_from_lang(lang);
  // "en_US.UTF-8" becomes "en-US" and stops here: the embedded text is used without looking for a
  // file.
  if (locale && *locale != kBaseLocale && config_dir) {
    if (const auto text = read_text_file(override_path(*config_dir, short_name, *locale))) {
      catalog.merge(*text);
    }
  }
  return catalog;
}

const Catalog& catalog() {
  // The static's initialiser runs once, and other threads wait for it. A brand or folder source
  // must not call t itself, as that would re-enter the initialisation.
  static const Catalog instance = [] {
    // If the asset is not found, the catalogue starts empty and keys without an override are
    // returned as their own text.
    const std::string_view embedded = web_assets::find(kCatalogAsset).value_or(std::string_view{});
    const ConfigDirSource source = g_config_dir_source.load(std::memory_order_acquire);
    const auto config_dir = source != nullptr ? source() : default_config_dir();
    const auto env = environment::current();
    return build_catalog(embedded, env->lang ? env->lang->c_str() : nullptr, config_dir, current_brand().short_name);
  }();
  return instance;
}

// Only this exact spacing matches; "{$app}" is left for fill_args, which treats it as an ordinary
// argument.
std::string fill_brand(std::string text, const BrandNames& brand) {
  replace_all(text, "{ $app }", brand.app_name);
  replace_all(text, "{ $vendor }", brand.vendor);
  return text;
}

// Argument values go straight to the output and are not scanned, so braces inside them stay
// literal. "{ $n } files" with n = 3 gives "3 files".
std::string fill_args(std::string_view text, std::span<const Arg> args) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view inside = trim(text.substr(i + 1, close - i - 1));
        if (!inside.empty() && inside.front() == '$') {
          const std::string_view name = inside.substr(1);
          for (const Arg& arg : args) {
            if (arg.name == name) {
              out += arg.value;
              break;
            }
          }
          i = close + 1;
          continue;
        }
      }
    }
    // A brace that opens no placeholder is copied alone and scanning resumes right behind it, so
    // in "{ a { $n }" the inner placeholder is still filled.
    out += text[i];
    ++i;
  }
  return out;
}

std::string t(std::string_view key) { return catalog().lookup(key, current_brand()); }

std::string t_args(std::string_view key, std::span<const Arg> args) {
  return catalog().lookup_args(key, args, current_brand());
}

std::string t_args(std::string_view key, std::initializer_list<Arg> args) {
  return t_args(key, std::span<const Arg>(args.begin(), args.size()));
}

}  // namespace veltranquist_bridge::i18n
