// Prints the short (8.3) form that Windows gives the path named on the command line, in UTF-8,
// for the tests that spell a path by it; exit status 1 when the system gives none.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 2) return 2;
  std::wstring short_form(32768, L'\0');
  const DWORD length =
      GetShortPathNameW(arguments[1], short_form.data(), static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) return 1;
  std::string text(length * 3, '\0');
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, short_form.data(), static_cast<int>(length), text.data(),
                          static_cast<int>(text.size()), nullptr, nullptr);
  if (bytes <= 0) return 1;
  text.resize(static_cast<std::size_t>(bytes));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
