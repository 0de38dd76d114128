#pragma once
// Message catalogue lookups for the native side. The texts come from the
// embedded web asset "i18n/en-US/bridge.ftl" (the same file the page reads),
// parsed once on first use; a per-locale file in the user's configuration
// folder may override single messages.
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace veltranquist_bridge::i18n {

inline constexpr std::string_view kCatalogAsset = "i18n/en-US/bridge.ftl";
inline constexpr std::string_view kBaseLocale = "en-US";

// A named argument of `t_args`.
struct Arg {
  std::string_view name;
  std::string value;

  Arg(std::string_view n, std::string_view v) : name(n), value(v) {}
  Arg(std::string_view n, const char* v) : name(n), value(v) {}
  Arg(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Arg(std::string_view n, I v)
      : name(n), value(std::to_string(v)) {}
};

// The brand's names that every lookup fills in ("{ $app }", "{ $vendor }") and
// the folder name under which a locale override lives.
struct BrandNames {
  std::string_view app_name;
  std::string_view vendor;
  std::string_view short_name;
};

// Where the brand names and the configuration folder come from. Both default
// to stand-ins (the built-in default brand; XDG_CONFIG_HOME or the home folder)
// until start-up points them at the brand accessor and the base-folder lookup.
// Passing nullptr restores the stand-in.
using BrandSource = BrandNames (*)();
using ConfigDirSource = std::optional<std::filesystem::path> (*)();
void set_brand_source(BrandSource source);
void set_config_dir_source(ConfigDirSource source);
BrandNames current_brand();

// The parsed catalogue: key to message text.
class Catalog {
 public:
  // Parses catalogue text line by line; see `merge`.
  static Catalog parse(std::string_view text);

  // Adds every message of `text`, replacing messages of the same key. Lines are
  // trimmed; empty lines, "#" comments, lines without "=" and lines with an
  // empty key are skipped; key and message are split at the first "=".
  void merge(std::string_view text);

  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return messages_.size(); }

  // `t` and `t_args` against this catalogue.
  std::string lookup(std::string_view key, const BrandNames& brand) const;
  std::string lookup_args(std::string_view key, std::span<const Arg> args, const BrandNames& brand) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> messages_;
};

// The locale named by a LANG value: the part before the first ".", with every
// "_" turned into "-" (de_DE.UTF-8 gives de-DE). Absent when LANG is unset.
std::optional<std::string> locale_from_lang(const char* lang);

// The override file of a locale: config_dir / short_name / "i18n" / locale / "bridge.ftl".
std::filesystem::path override_path(const std::filesystem::path& config_dir, std::string_view short_name,
                                    std::string_view locale);

// Builds a catalogue: the embedded text, then the override file of the locale
// named by `lang` when that locale is not en-US and the file reads as UTF-8
// text. A missing or unreadable override is ignored.
Catalog build_catalog(std::string_view embedded_text, const char* lang,
                      const std::optional<std::filesystem::path>& config_dir, std::string_view short_name);

// The process-wide catalogue, built on first use from the embedded asset, LANG
// and the configuration folder; later changes of either have no effect.
const Catalog& catalog();

// Replaces every exact "{ $app }" by the app name, then every "{ $vendor }" by the vendor.
std::string fill_brand(std::string text, const BrandNames& brand);

// Fills every "{...}" whose trimmed inside begins with "$" from the first
// argument of that name (nothing when none matches); everything else is copied.
std::string fill_args(std::string_view text, std::span<const Arg> args);

// The message for `key` with the brand names filled; the key itself when the
// catalogue has no such message.
std::string t(std::string_view key);

// `t`, then every other placeholder filled from the arguments.
std::string t_args(std::string_view key, std::span<const Arg> args);
std::string t_args(std::string_view key, std::initializer_list<Arg> args);

}  // namespace veltranquist_bridge::i18n
