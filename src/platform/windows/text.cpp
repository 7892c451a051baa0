#include "platform/windows/text.hpp"

#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <utility>

namespace pelta::platform::windows {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one generalized UTF-8 sequence at text[i] (surrogate code points allowed, as WTF-8
// writes them) and advances i; an ill-formed sequence yields U+FFFD and skips one byte.
char32_t decode_one(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_continuation(byte(i + k))) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += length;
  return value;
}

void append_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Appends the code points of text; an unpaired surrogate is appended as itself when allowed,
// otherwise the conversion fails.
bool convert(std::wstring_view text, std::string& out, bool allow_unpaired) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                           (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!allow_unpaired) return false;
      append_utf8(out, static_cast<char32_t>(unit));
    } else {
      append_utf8(out, static_cast<char32_t>(unit));
    }
  }
  return true;
}

}  // namespace

std::wstring to_utf16(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t value = decode_one(text, i);
    if (value >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(value);
    }
  }
  return out;
}

std::string to_wtf8(std::wstring_view text) {
  std::string out;
  convert(text, out, true);
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  std::string out;
  if (!convert(text, out, false)) return std::nullopt;
  return out;
}

std::wstring full_path_name(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return {};
  full.resize(written);
  return full;
}

std::size_t verbatim_root_length(std::wstring_view path) {
  if (path.size() <= 4) return path.size();
  std::size_t end = path.find(L'\\', 4);
  if (path.substr(4).starts_with(L"UNC\\")) {
    const std::size_t server_end = path.find(L'\\', 8);
    end = server_end == std::wstring_view::npos ? server_end : path.find(L'\\', server_end + 1);
  }
  return end == std::wstring_view::npos ? path.size() : end + 1;
}

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The first name of text and what follows the separators after it.
std::pair<std::wstring_view, std::wstring_view> first_name(std::wstring_view text) {
  std::size_t end = 0;
  while (end < text.size() && !is_separator(text[end])) ++end;
  std::size_t next = end;
  while (next < text.size() && is_separator(text[next])) ++next;
  return {text.substr(0, end), text.substr(next)};
}

// Appends the names of rest to out, a root ending in a backslash followed by names that each end
// in one: "." names the folder itself and ".." the one above it (never above the root), as the
// system's own path rules have them; every other name is kept exactly, trailing dots and spaces
// and all.
void append_names(std::wstring& out, std::size_t root_size, std::wstring_view rest) {
  while (!rest.empty()) {
    auto [name, after] = first_name(rest);
    rest = after;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (out.size() > root_size) {
        out.pop_back();
        out.erase(out.find_last_of(L'\\') + 1);
      }
      continue;
    }
    out += name;
    out += L'\\';
  }
  if (out.size() > root_size) out.pop_back();
}

std::wstring current_folder() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::wstring current(needed, L'\0');
  const DWORD written = GetCurrentDirectoryW(needed, current.data());
  current.resize(written < needed ? written : 0);
  return current;
}

// The folder that a path relative to a drive's current folder starts from: the process's
// current folder on its own drive, and for another drive what the system keeps for it.
std::wstring current_folder_of_drive(wchar_t drive) {
  std::wstring current = current_folder();
  if (current.size() >= 2 && current[1] == L':' &&
      std::towupper(current[0]) == std::towupper(drive))
    return current;
  const wchar_t drive_only[] = {drive, L':', L'\0'};
  return full_path_name(drive_only);
}

// The verbatim form of an absolute base folder, ready for names to be appended; empty when the
// base is missing or not absolute.
std::wstring verbatim_folder(const std::wstring& base) {
  const bool absolute = base.size() >= 3 && ((is_separator(base[0]) && is_separator(base[1])) ||
                                             (base[1] == L':' && is_separator(base[2])));
  if (!absolute) return {};
  std::wstring out = verbatim_path(base);
  if (out.back() != L'\\') out += L'\\';
  return out;
}

}  // namespace

std::wstring verbatim_path(std::wstring_view path) {
  if (path.empty()) return {};
  // Taken verbatim already: only a run of backslashes becomes one, as no name is empty.
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\??\\")) {
    std::wstring out(path.substr(0, 4));
    for (std::size_t i = 4; i < path.size(); ++i)
      if (path[i] != L'\\' || out.back() != L'\\') out += path[i];
    return out;
  }
  std::wstring out = L"\\\\?\\";
  std::wstring_view rest = path;
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
      (path[2] == L'.' || path[2] == L'?') && is_separator(path[3])) {
    // A device path: its first name (a drive, a volume, a device such as a pipe) is the root.
    auto [device, after] = first_name(path.substr(4));
    (out += device) += L'\\';
    rest = after;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    auto [server, after_server] = first_name(path.substr(2));
    auto [share, after_share] = first_name(after_server);
    (((out += L"UNC\\") += server) += L'\\') += share;
    out += L'\\';
    rest = after_share;
  } else if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' &&
             is_separator(path[2])) {
    (out += path.substr(0, 2)) += L'\\';
    rest = path.substr(3);
  } else {
    // Relative to the current folder of a drive, to the root of the current drive, or to the
    // current folder.
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':') {
      out = verbatim_folder(current_folder_of_drive(path[0]));
      rest = path.substr(2);
    } else {
      out = verbatim_folder(current_folder());
      if (!out.empty() && is_separator(path[0])) out.resize(verbatim_root_length(out));
    }
    // Without a current folder the path goes to the system as it is, which then fails.
    if (out.empty()) return std::wstring(path);
    append_names(out, verbatim_root_length(out), rest);
    return out;
  }
  append_names(out, out.size(), rest);
  return out;
}

std::wstring to_wide_path(std::string_view path) { return verbatim_path(to_utf16(path)); }

}  // namespace pelta::platform::windows
