#include "core_dump/core_pattern.h"

#include <fmt/format.h>

#include <algorithm>

namespace oak::core_dump {
namespace {

// The kernel writes a few values with every '/' turned into '!', so that they stay one name.
std::string as_name(std::string_view value) {
  std::string name(value);
  std::replace(name.begin(), name.end(), '/', '!');
  return name;
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void NamePattern::add_text(std::string_view text) {
  if (text.empty()) return;
  if (!pieces_.empty() && !pieces_.back().wildcard) {
    pieces_.back().text += text;
  } else {
    pieces_.push_back({std::string(text), false});
  }
}

void NamePattern::add_wildcard(std::string_view specifier) {
  pieces_.push_back({std::string(specifier), true});
}

bool NamePattern::has_wildcards() const { return std::ranges::any_of(pieces_, &Piece::wildcard); }

std::string NamePattern::literal() const {
  std::string name;
  for (const Piece& piece : pieces_) {
    if (!piece.wildcard) name += piece.text;
  }
  return name;
}

std::string NamePattern::shown() const {
  std::string name;
  for (const Piece& piece : pieces_) name += piece.text;
  return name;
}

bool NamePattern::matches(std::string_view name) const {
  // As a glob: each wildcard is one character of any kind followed by any run. Matched with one
  // step back to the last run at a time, so that names read from the folder (which anyone there
  // may have chosen) cost at most their length times the pattern's, however many wildcards.
  constexpr int ANY_ONE = -1;
  constexpr int ANY_RUN = -2;
  std::vector<int> tokens;
  for (const Piece& piece : pieces_) {
    if (piece.wildcard) {
      tokens.push_back(ANY_ONE);
      tokens.push_back(ANY_RUN);
    } else {
      for (const char c : piece.text) tokens.push_back(static_cast<unsigned char>(c));
    }
  }
  std::size_t token = 0;
  std::size_t at = 0;
  std::size_t last_run = std::string::npos;
  std::size_t run_end = 0;
  while (at < name.size()) {
    if (token < tokens.size() &&
        (tokens[token] == ANY_ONE || tokens[token] == static_cast<unsigned char>(name[at]))) {
      ++token;
      ++at;
    } else if (token < tokens.size() && tokens[token] == ANY_RUN) {
      last_run = token++;
      run_end = at;
    } else if (last_run != std::string::npos) {
      token = last_run + 1;
      at = ++run_end;
    } else {
      return false;
    }
  }
  while (token < tokens.size() && tokens[token] == ANY_RUN) ++token;
  return token == tokens.size();
}

CoreLocation core_location(std::string_view pattern, bool uses_pid, const FramesRequest& process,
                           std::string_view hostname) {
  CoreDestination destination = core_destination(pattern, uses_pid);
  if (auto* pipe = std::get_if<CorePipe>(&destination)) return std::move(*pipe);
  if (auto* socket = std::get_if<CoreSocket>(&destination)) return std::move(*socket);
  if (auto* nowhere = std::get_if<CoreNowhere>(&destination)) return std::move(*nowhere);
  const CoreFilePattern& file = std::get<CoreFilePattern>(destination);
  pattern = file.pattern;

  // The expanded pattern, with each '/' that remains splitting a folder from what follows.
  std::vector<std::string> unknown_in_folder;
  std::string folder;
  NamePattern name;
  const auto add_known = [&](std::string_view text) { name.add_text(text); };
  const auto add_unknown = [&](std::string_view specifier) { name.add_wildcard(specifier); };
  const auto end_folder = [&]() {
    // What stood before this '/' belongs to the folder; a wildcard there cannot be searched.
    if (name.has_wildcards()) unknown_in_folder.push_back(name.shown());
    folder += name.shown();
    folder += '/';
    name = NamePattern();
  };
  for (std::size_t index = 0; index < pattern.size(); ++index) {
    const char c = pattern[index];
    if (c == '/') {
      end_folder();
      continue;
    }
    if (c != '%') {
      add_known(std::string_view(&c, 1));
      continue;
    }
    if (++index == pattern.size()) break;  // a '%' at the end is dropped
    switch (pattern[index]) {
      case '%':
        add_known("%");
        break;
      case 'p':
        add_known(fmt::to_string(process.pid));
        break;
      case 'P':
        // The pid in the initial namespace, the same as the watchdog's view of it when both run
        // in one namespace, as a launcher's children do.
        add_known(fmt::to_string(process.pid));
        break;
      case 'u':
        add_known(fmt::to_string(process.uid));
        break;
      case 'g':
        add_known(fmt::to_string(process.gid));
        break;
      case 's':
        add_known(fmt::to_string(process.signal));
        break;
      case 'e':
        add_known(as_name(process.comm));
        break;
      case 'h':
        add_known(as_name(hostname));
        break;
      case 'E':
        if (process.executable) {
          add_known(as_name(*process.executable));
        } else {
          add_unknown("%E");
        }
        break;
      case 'f':
        if (process.executable) {
          add_known(file_name_of(*process.executable));
        } else {
          add_unknown("%f");
        }
        break;
      case 'c':
        if (process.core_limit) {
          add_known(fmt::to_string(*process.core_limit));
        } else {
          add_unknown("%c");
        }
        break;
      case 'd':
        // The dump mode may differ from the usual 1 (a set-user-ID game under suid_dumpable);
        // matched rather than guessed.
        add_unknown("%d");
        break;
      case 't':
      case 'i':
      case 'I':
      case 'C':
        add_unknown(pattern.substr(index - 1, 2));
        break;
      default:
        break;  // the kernel drops an unknown specifier with its '%'
    }
  }
  if (file.pid_appended) add_known(fmt::format(".{}", process.pid));

  if (!unknown_in_folder.empty()) {
    return CoreNowhere{fmt::format(
        "the core pattern's folder {} depends on what cannot be known afterwards", folder)};
  }
  if (name.shown().empty()) return CoreNowhere{"the core pattern names a folder, not a file"};
  if (!folder.starts_with('/')) {
    if (!process.working_directory) {
      return CoreNowhere{
          "the core pattern is relative and the game's working directory is unknown"};
    }
    std::string base = *process.working_directory;
    if (!base.ends_with('/')) base += '/';
    folder = base + folder;
  }
  if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return CoreFile{std::move(folder), std::move(name)};
}

}  // namespace oak::core_dump
