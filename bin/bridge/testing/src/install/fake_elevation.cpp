/*
 * Answers requests to run a script with raised rights without raising any. The constructor gives
 * scope_ a callback into run, which records the request, lets answer_ refuse it, and then, if
 * asked to, carries the script out line by line. Those lines change real files with the test
 * process's own rights, so scripts should name paths the test owns.
 */
#include <veltranquist_bridge_testing/install/fake_elevation.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace veltranquist_bridge::install::elevation {

namespace {

namespace fs = std::filesystem;

ElevationError failed(std::string text) { return ElevationError::CommandFailed{1, std::move(text)}; }

// Carries out one line; an error text when it cannot.
std::optional<std::string> carry_out(const std::vector<std::string>& words) {
  std::error_code ec;
  if (words.size() == 3 && words[0] == "mkdir" && words[1] == "-p") {
    // A directory that already exists is no error here, matching mkdir -p.
    fs::create_directories(words[2], ec);
    if (ec) return "mkdir: " + words[2] + ": " + ec.message();
    return std::nullopt;
  }
  if (words.size() == 5 && words[0] == "/usr/bin/install" && words[1] == "-m" && words[2] == "0644") {
    fs::copy_file(words[3], words[4], fs::copy_options::overwrite_existing, ec);
    if (ec) return "install: " + words[4] + ": " + ec.message();
    ::chmod(words[4].c_str(), 0644);
    return std::nullopt;
  }
  if (words.size() == 3 && (words[0] == "/bin/rm" || words[0] == "rm") && words[1] == "-f") {
    // Removing a missing file leaves ec clear, as rm -f would.
    fs::remove(words[2], ec);
    if (ec) return "rm: " + words[2] + ": " + ec.message();
  }
  // A command of any other shape has no effect and counts as done.
  return std::nullopt;
}

}  // namespace

// The callback captures this, so it is valid only while the object lives at the same address.
FakeElevation::FakeElevation(Answer answer, bool carry_out)
    : answer_(std::move(answer)),
      carry_out_(carry_out),
      scope_([this](std::string_view script, std::string_view prompt) { return run(script, prompt); }) {}

std::vector<FakeElevation::Request> FakeElevation::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Splits on spaces, joining adjacent quoted and plain pieces: 'a'\''b' becomes the single word
// a'b. An unclosed quote or an unquoted shell operator gives nullopt. The in_word flag lets ''
// count as an empty word.
std::optional<std::vector<std::string>> FakeElevation::shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
      in_word = true;
    } else if (c == '"' || c == '$' || c == '`' || c == ';' || c == '&' || c == '|') {
      return std::nullopt;  // everything a script pastes is single-quoted
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::expected<void, ElevationError> FakeElevation::run(std::string_view script, std::string_view prompt) {
  Request request{std::string(script), std::string(prompt)};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // Runs after the lock is released, so the answer may call requests(), which already includes
  // this request.
  if (answer_) {
    if (auto refused = answer_(request)) return std::unexpected(std::move(*refused));
  }
  if (!carry_out_) return {};
  std::istringstream lines{std::string(script)};
  for (std::string line; std::getline(lines, line);) {
    // "set -e" needs no action because the loop itself stops at the first failure that is not
    // tolerated.
    if (line.empty() || line == "set -e") continue;
    // "cmd || true": the command's own failure does not stop the script.
    const bool tolerated = line.ends_with(" || true");
    // The suffix must go before splitting, since shell_words rejects an unquoted '|'. Tolerance
    // covers only the command's failure; a line that cannot be split still ends the run.
    if (tolerated) line.resize(line.size() - std::string_view(" || true").size());
    auto words = shell_words(line);
    if (!words) return std::unexpected(failed("unquoted shell text: " + line));
    if (auto err = carry_out(*words); err && !tolerated) return std::unexpected(failed(*err));
  }
  return {};
}

}  // namespace veltranquist_bridge::install::elevation
