#include <windows.h>
// After windows.h, whose types it uses.
#include <shobjidl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/details.hpp"
#include "platform/windows/text.hpp"

namespace pelta::platform {

namespace windows {

DialogError dialog_error(const char* operation, long hresult) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hresult));
  return DialogError{std::string(operation) + " failed: " +
                     os_error_message(static_cast<int>(hresult)) + " (HRESULT " + code + ")"};
}

}  // namespace windows

namespace {

// Holds COM for the calling thread while a dialog is shown: a single-threaded apartment, as
// the shell's dialogs require, with the legacy OLE 1 data exchange turned off.
class ComApartment {
 public:
  ComApartment()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Releases a COM interface when it goes out of scope.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (ptr_) ptr_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T** put() { return &ptr_; }
  void** put_void() { return reinterpret_cast<void**>(&ptr_); }

 private:
  T* ptr_ = nullptr;
};

// Shows a file-open dialog set up by configure and returns its one chosen path.
template <typename Configure>
ChooserAnswer show_open_dialog(Configure configure) {
  ComApartment com;
  if (FAILED(com.result())) return windows::dialog_error("CoInitializeEx", com.result());
  ComRef<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.put_void());
  if (FAILED(hr)) return windows::dialog_error("CoCreateInstance(FileOpenDialog)", hr);
  FILEOPENDIALOGOPTIONS options = 0;
  hr = dialog->GetOptions(&options);
  if (FAILED(hr)) return windows::dialog_error("IFileOpenDialog::GetOptions", hr);
  if (std::optional<DialogError> error = configure(*dialog, options)) return *error;
  hr = dialog->Show(nullptr);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Cancelled{};
  if (FAILED(hr)) return windows::dialog_error("IFileOpenDialog::Show", hr);
  ComRef<IShellItemArray> items;
  hr = dialog->GetResults(items.put());
  if (FAILED(hr)) return windows::dialog_error("IFileOpenDialog::GetResults", hr);
  DWORD count = 0;
  hr = items->GetCount(&count);
  if (FAILED(hr)) return windows::dialog_error("IShellItemArray::GetCount", hr);
  std::vector<std::string> paths;
  for (DWORD i = 0; i < count; ++i) {
    ComRef<IShellItem> item;
    hr = items->GetItemAt(i, item.put());
    if (FAILED(hr)) return windows::dialog_error("IShellItemArray::GetItemAt", hr);
    wchar_t* name = nullptr;
    hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
    if (FAILED(hr)) return windows::dialog_error("IShellItem::GetDisplayName", hr);
    paths.push_back(windows::to_wtf8(name));
    CoTaskMemFree(name);
  }
  if (paths.empty()) return Cancelled{};
  if (paths.size() > 1) return SeveralPaths{std::move(paths)};
  return std::move(paths[0]);
}

class DialogChoosers final : public Choosers {
 public:
  ChooserAnswer pick_folder() override {
    return show_open_dialog([](IFileOpenDialog& dialog, FILEOPENDIALOGOPTIONS options) {
      HRESULT hr = dialog.SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
      if (FAILED(hr))
        return std::optional(windows::dialog_error("IFileOpenDialog::SetOptions", hr));
      return std::optional<DialogError>();
    });
  }

  ChooserAnswer pick_file(std::span<const std::string_view> extensions) override {
    // Each extension becomes a file type whose name and pattern are both "*.ext", the first
    // preselected; "*.*" comes last.
    std::vector<std::wstring> patterns;
    for (std::string_view extension : extensions)
      patterns.push_back(L"*." + windows::to_utf16(extension));
    patterns.push_back(L"*.*");
    std::vector<COMDLG_FILTERSPEC> types;
    for (const std::wstring& pattern : patterns)
      types.push_back({pattern.c_str(), pattern.c_str()});
    return show_open_dialog([&](IFileOpenDialog& dialog, FILEOPENDIALOGOPTIONS options) {
      HRESULT hr = dialog.SetFileTypes(static_cast<UINT>(types.size()), types.data());
      if (FAILED(hr))
        return std::optional(windows::dialog_error("IFileOpenDialog::SetFileTypes", hr));
      hr = dialog.SetFileTypeIndex(1);  // one-based
      if (FAILED(hr))
        return std::optional(windows::dialog_error("IFileOpenDialog::SetFileTypeIndex", hr));
      hr = dialog.SetOptions(options | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM);
      if (FAILED(hr))
        return std::optional(windows::dialog_error("IFileOpenDialog::SetOptions", hr));
      return std::optional<DialogError>();
    });
  }
};

// Whether the process can show a window that someone sees: false for services and for
// sessions started without a desktop, such as remote shells.
bool has_interactive_desktop() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags;
  if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
    return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

bool stdin_is_console() {
  DWORD mode;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode);
}

}  // namespace

std::unique_ptr<Choosers> make_choosers(Console& console) {
  // Answers that come from a file or a pipe mean that nobody sits at the dialogs: the paths are
  // read from standard input then, as they are where no desktop exists.
  if (!stdin_is_console() || !has_interactive_desktop()) return make_console_choosers(console);
  return std::make_unique<DialogChoosers>();
}

}  // namespace pelta::platform
