// What a path typed or pasted at a prompt names. Pasting adds what the tools around it add:
// quotes around the path (a file manager's "Paste Location", Windows Explorer's "Copy as path"),
// a blank before or after it, a file:// URI (a dragged file), blanks escaped as a shell escapes
// them ("My\ Games"); and players write their home folder as a shell reads it, "~/Games/Pelta",
// "$HOME/Games/Pelta".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelta {

// The answer as typed when names_something says it names something; otherwise the first of these
// that does: the answer without the blanks at its start and end, that without one pair of quotes
// around it ('...' or "..."), then either the path of that as a file:// URI (percent-encoded
// bytes decoded; on Windows a drive's path with backslashes, a host's as a share), or that with
// each character after a backslash taken as itself (not on Windows, where a backslash separates
// folders) and that with a leading "~", "$HOME" or "${HOME}" (before a separator or alone) read
// as home. When none does, every text tried, the answer first, each once.
std::expected<std::string, std::vector<std::string>> path_meant(
    const std::string& answer, const std::function<bool(const std::string&)>& names_something,
    const std::optional<std::string>& home);

// "the Pelta folder '~/P ' does not exist, nor do '~/P' and '/home/me/P'": what, then each text
// tried, quoted so that a blank at its end shows (bytes that are not text escaped as \xNN).
std::string nothing_named_text(std::string_view what, const std::vector<std::string>& tried);

}  // namespace pelta
