// Small pieces of the Windows platform layer that are worth testing on their own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace pelta::platform::windows {

// The text of a system error code from what FormatMessageW gave for it (nothing when it failed,
// with the error of that failure): trailing white space removed, or one of the fallback texts.
std::string os_error_text(int code, std::optional<std::wstring_view> formatted,
                          unsigned long format_error);

// A FILETIME (100-nanosecond units since 1601-01-01T00:00:00 UTC) as time since 1970; the
// seconds are rounded down, so the nanoseconds are never negative.
FileTime file_time_from_windows(std::uint64_t units);

// The information of the file or folder that path names, a link followed to what it names; opened
// with no access rights (FILE_FLAG_BACKUP_SEMANTICS admits folders) and closed again.
std::expected<BY_HANDLE_FILE_INFORMATION, IoError> followed_information(const std::string& path);

// The last-modification time of what an open handle names. Asks for the file's basic information
// only: GetFileInformationByHandle also asks for the volume's serial number, a round trip to the
// mount manager under Wine that costs more than reading a small file.
std::expected<FileTime, IoError> modification_time_of(HANDLE handle);

// The index of the file an open handle names on its volume (FileInternalInformation); nothing
// when the system refuses, with the error set as GetLastError gives it.
std::optional<std::uint64_t> file_index_of(HANDLE handle);

// What a job object's memory limits leave (limit_flags as JOBOBJECT_BASIC_LIMIT_INFORMATION
// has them): under a limit on each process's committed memory, that limit less what this process
// committed (nothing known: nothing left); under a limit on the job's, that limit less the most
// the job ever committed, its use now being told nowhere; the least of those set, or nothing when
// neither is.
std::optional<std::uint64_t> memory_left_under_job(unsigned long limit_flags,
                                                   std::uint64_t process_limit,
                                                   std::optional<std::uint64_t> process_used,
                                                   std::uint64_t job_limit, std::uint64_t job_peak);

// Makes SQLite name every database by its verbatim path (text.hpp), as the program names every
// other file, so that a database in a folder such as "dot." or named "con.db" is the file it is
// and its journal, log and index lie beside it. Called once before the first database is opened;
// later calls do nothing.
void use_verbatim_database_paths();

// Whether a listed entry with these attributes and this reparse tag is a link: a reparse point
// whose tag has the name-surrogate bit, as symbolic links and junctions have.
bool is_link(std::uint32_t attributes, std::uint32_t reparse_tag);

// The answer of the dialogs when COM or the dialog itself fails, with the system's text.
DialogError dialog_error(const char* operation, long hresult);

}  // namespace pelta::platform::windows
