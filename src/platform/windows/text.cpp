#include "platform/windows/text.hpp"

#include <windows.h>

#include <cstdint>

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

std::wstring to_wide_path(std::string_view path) {
  std::wstring wide = to_utf16(path);
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\??\\")) return wide;
  // Paths of 248 characters and more can no longer name a file in a folder within the classic
  // limit of 260. What counts is the path the system makes of it: a short relative path from a
  // deep working folder outgrows the limit all the same. The limit does not apply to paths with
  // the \\?\ prefix, which the system takes verbatim and which must therefore be absolute and
  // use backslashes only, as GetFullPathNameW makes them.
  constexpr std::size_t kClassicLimit = 248;
  const std::wstring full = full_path_name(wide);
  if (full.size() < kClassicLimit) return wide;
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.starts_with(L"\\\\.\\")) return L"\\\\?\\" + full.substr(4);
  if (full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

}  // namespace pelta::platform::windows
