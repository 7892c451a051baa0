// The Windows twin of program.cpp: starts the program with CreateProcessW and pipes, feeds its
// standard input and drains its outputs on threads of their own, so that no pipe fills up.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/windows/text.hpp"
#include "program.hpp"

namespace pelta::test {

std::string ProgramResult::first_err_line() const { return err.substr(0, err.find('\n')); }

std::string program_path() {
  // Cross-built under Wine, the path is a Unix one; the full Windows form names the same file
  // (under Wine on the drive that maps the Unix root) and leaves a Windows path as it is.
  const std::wstring given = platform::windows::to_utf16(PELTA2VELUNE_PROGRAM);
  wchar_t full[32768];
  const DWORD length = GetFullPathNameW(given.c_str(), 32768, full, nullptr);
  if (length == 0 || length >= 32768) return PELTA2VELUNE_PROGRAM;
  return platform::windows::to_wtf8(std::wstring_view(full, length));
}

std::string answers(const std::string& root, const std::string& db, const std::string& wait) {
  return root + "\n" + db + "\n" + wait;
}

namespace {

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose one end the child inherits.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(read_end.put(), write_end.put(), &inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  HANDLE ours = child_reads ? write_end.get() : read_end.get();
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
}

std::wstring child_environment(const ProgramRun& run) {
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text = entry;
    // Entries such as "=C:=C:\\" name no variable and are kept as they are.
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    bool replaced = false;
    for (const auto& [key, value] : run.env)
      replaced = replaced || CompareStringOrdinal(name.data(), static_cast<int>(name.size()),
                                                  platform::windows::to_utf16(key).c_str(), -1,
                                                  TRUE) == CSTR_EQUAL;
    if (!replaced) block.append(text).push_back(L'\0');
  }
  FreeEnvironmentStringsW(current);
  for (const auto& [key, value] : run.env)
    block.append(platform::windows::to_utf16(key + "=" + value)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// One argument as the system's command-line splitting reads it back: in quotes, with the
// backslashes before a quote (and before the closing quote) doubled.
std::wstring quoted_argument(const std::string& argument) {
  const std::wstring text = platform::windows::to_utf16(argument);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

void drain(HANDLE from, std::string& into) {
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
  Handle in_read, in_write, out_read, out_write, err_read, err_write, child_out;
  make_pipe(in_read, in_write, /*child_reads=*/true);
  make_pipe(out_read, out_write, /*child_reads=*/false);
  make_pipe(err_read, err_write, /*child_reads=*/false);

  HANDLE stdout_for_child = nullptr;  // Stdout::Closed: the child has no standard output
  if (run.stdout_mode == ProgramRun::Stdout::Captured) {
    stdout_for_child = out_write.get();
  } else if (run.stdout_mode == ProgramRun::Stdout::BrokenPipe) {
    // A pipe whose reading end is gone before the program writes anything.
    Handle broken_read;
    make_pipe(broken_read, child_out, /*child_reads=*/false);
    broken_read.reset();
    stdout_for_child = child_out.get();
  } else if (run.stdout_mode == ProgramRun::Stdout::File) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *child_out.put() = CreateFileW(platform::windows::to_utf16(run.stdout_path).c_str(),
                                   GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (child_out.get() == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open stdout");
    stdout_for_child = child_out.get();
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read.get();
  startup.hStdOutput = stdout_for_child;
  startup.hStdError = err_write.get();
  std::wstring command = L"\"" + platform::windows::to_utf16(program_path()) + L"\"";
  for (const std::string& argument : run.args) command += L" " + quoted_argument(argument);
  std::wstring environment = child_environment(run);
  const std::wstring working_dir = platform::windows::to_utf16(run.working_dir);
  PROCESS_INFORMATION process{};
  // Detached from any console: a standard output left out stays missing (Wine would hand the
  // program a console in its place), and no console window opens.
  // Under Wine a new process now and then dies while Wine itself starts it, before a line of the
  // program has run; CreateProcessW then fails with ERROR_INTERNAL_ERROR. Nothing of the run
  // happened, so it is started again, at most twice more.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, environment.data(),
                       working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process))
      break;
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3)
      throw std::runtime_error("CreateProcessW failed with error " + std::to_string(error));
  }
  Handle process_handle(process.hProcess), thread_handle(process.hThread);
  // Only the child may hold these ends now, so that the pipes report their ends.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  child_out.reset();

  ProgramResult result;
  std::thread feeder([&] {
    std::string_view rest = run.input;
    DWORD written = 0;
    while (!rest.empty() && WriteFile(in_write.get(), rest.data(), static_cast<DWORD>(rest.size()),
                                      &written, nullptr))
      rest.remove_prefix(written);
    in_write.reset();
  });
  std::thread out_reader([&] { drain(out_read.get(), result.out); });
  std::thread err_reader([&] { drain(err_read.get(), result.err); });
  // The pipes end with the process, so the threads can only be joined once it has ended.
  const auto bound = std::chrono::ceil<std::chrono::milliseconds>(
      run.kill_after.value_or(std::chrono::microseconds(kHangBound)));
  if (WaitForSingleObject(process_handle.get(), static_cast<DWORD>(bound.count())) ==
      WAIT_TIMEOUT) {
    TerminateProcess(process_handle.get(), 1);
    WaitForSingleObject(process_handle.get(), INFINITE);
    result.killed = true;
  }
  feeder.join();
  out_reader.join();
  err_reader.join();
  if (result.killed && !run.kill_after) {
    ADD_FAILURE() << "the program was still running " << kHangBound.count()
                  << " s after its start and was terminated; what it wrote to stderr:\n"
                  << result.err;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_handle.get(), &code);
  result.exit_status = static_cast<int>(code);
  return result;
}

}  // namespace pelta::test
