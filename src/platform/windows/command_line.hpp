#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

// Command lines for CreateProcessW. Windows hands a child one command-line string, which the
// child splits again (MSVCRT / CommandLineToArgvW rules); a batch script (npm's ".cmd" shims)
// runs through cmd.exe, which reads the line with its own rules. These builders turn an argument
// vector into such a line so that every argument arrives as exactly one argument. Pure; any
// thread. Texts are UTF-8; the Windows layer converts them to UTF-16.
namespace quilltap::platform::windows {

// One argument quoted for the MSVCRT rules: left alone when it is not empty and holds no blank,
// tab, line feed, vertical tab or double quote; else wrapped in double quotes with every double
// quote and every backslash run before a quote (or before the closing quote) escaped.
std::string quote_argument(std::string_view argument);

// The program (always quoted; argv[0] takes no escapes) followed by each quoted argument.
// Fails for a NUL anywhere or a double quote in the program, which no command line can carry.
Result<std::string> build_command_line(std::string_view program,
                                       const std::vector<std::string>& arguments);

// True for a path that names a batch script (".cmd" or ".bat", any case).
bool is_batch_script(std::string_view path);

// The command line that runs `script` with `arguments` through `cmd_exe` (an absolute path, such
// as %SystemRoot%\System32\cmd.exe):
//   "<cmd_exe>" /e:ON /v:OFF /d /c ""<script>" <arg> <arg> ..."
// Each argument is quoted when it is empty or holds a blank or a character cmd.exe treats
// specially; inside quotes a double quote is doubled, backslashes before a quote are doubled,
// and "%" becomes "%%cd:~,%" so no variable is expanded. Fails for an argument or script path
// holding a carriage return, line feed or NUL (cmd.exe would end the command there) and for a
// script path holding a double quote.
Result<std::string> build_batch_command_line(std::string_view cmd_exe, std::string_view script,
                                             const std::vector<std::string>& arguments);

// CreateProcessW takes a command line of at most 32,767 UTF-16 units, its terminating NUL
// included; cmd.exe reads one of at most 8,191 characters.
inline constexpr std::size_t kMaxCommandLineUnits = 32767;
inline constexpr std::size_t kMaxCmdCommandLineChars = 8191;

// The command line that starts `program` with `arguments`: through `cmd_exe` when the program is
// a batch script (build_batch_command_line), else directly (build_command_line). Fails as those
// do, and with the code "too_long" when the line exceeds what its reader takes:
// kMaxCommandLineUnits with its NUL, or kMaxCmdCommandLineChars through cmd.exe.
Result<std::string> build_start_command_line(std::string_view cmd_exe, std::string_view program,
                                             const std::vector<std::string>& arguments);

}  // namespace quilltap::platform::windows
