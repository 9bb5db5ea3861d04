/*
 * Turns a program and its argument vector into the single string that a Windows process start
 * takes. build_start_command_line picks the route by file extension, batch scripts through cmd.exe
 * and the rest directly, then measures the finished line against that route's limit. Each route
 * has its own quoting, and the two are not interchangeable, because cmd.exe does not treat a
 * backslash as an escape for a quote.
 */
#include "platform/windows/command_line.hpp"

#include "platform/windows/folder_paths.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"

namespace quilltap::platform::windows {
namespace {

// Backslash is not in this set, so a plain path such as C:\tools\x stays unquoted.
constexpr std::string_view kCmdSpecial = " \t\v\f\"&'()+,;<=>@[]^`{|}~%!*?";

Error unquotable(std::string_view what) {
  return make_error(util::kCodeInvalid,
                    std::string(what) + " cannot be passed safely on a command line");
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Appends `text` inside the quotes of a cmd.exe argument.
void append_batch_quoted(std::string& out, std::string_view text) {
  // Backslashes are held back until the next character shows whether to double them: a\"b becomes
  // a\\""b, while a\b stays as it is.
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The script usually hands %1 on to a program that splits by the MSVCRT rules.
      out.append(backslashes * 2, '\\');
      out += "\"\"";
    } else {
      out.append(backslashes, '\\');
      if (c == '%') {
        // cmd.exe keeps the first % as text and expands %cd:~,% to an empty substring, so 50%
        // still arrives as 50%.
        out += "%%cd:~,%";
      } else {
        out += c;
      }
    }
    backslashes = 0;
  }
  // The caller adds a closing quote next, so trailing backslashes count as standing before a
  // quote.
  out.append(backslashes * 2, '\\');
}

}  // namespace

std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  // Counts the backslashes not yet written. Before a quote, n of them become 2n+1, the extra one
  // escaping the quote itself: a\"b gives "a\\\"b".
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

Result<std::string> build_command_line(std::string_view program,
                                       const std::vector<std::string>& arguments) {
  if (program.find('"') != std::string_view::npos || program.find('\0') != std::string_view::npos) {
    return unquotable("the program path");
  }
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      return unquotable("an argument");
    }
    line += ' ';
    line += quote_argument(argument);
  }
  return line;
}

bool is_batch_script(std::string_view path) {
  if (path.size() < 4) {
    return false;
  }
  const std::string ext = util::ascii_lower(path.substr(path.size() - 4));
  return ext == ".cmd" || ext == ".bat";
}

Result<std::string> build_batch_command_line(std::string_view cmd_exe, std::string_view script,
                                             const std::vector<std::string>& arguments) {
  if (cmd_exe.find('"') != std::string_view::npos || has_line_break_or_nul(cmd_exe)) {
    return unquotable("the command interpreter path");
  }
  if (script.find('"') != std::string_view::npos || has_line_break_or_nul(script)) {
    return unquotable("the script path");
  }
  std::string line = "\"";
  line += cmd_exe;
  // /e:ON enables the substring syntax that the % replacement depends on, /v:OFF keeps ! literal,
  // and /d skips AutoRun commands. The first of the two quotes opens the whole command, the second
  // opens the script path.
  line += "\" /e:ON /v:OFF /d /c \"\"";
  append_batch_quoted(line, script);
  line += '"';
  for (const auto& argument : arguments) {
    if (has_line_break_or_nul(argument)) {
      return unquotable("an argument with a line break or NUL");
    }
    line += ' ';
    if (!argument.empty() && argument.find_first_of(kCmdSpecial) == std::string::npos) {
      line += argument;
    } else {
      line += '"';
      append_batch_quoted(line, argument);
      line += '"';
    }
  }
  // Closes the quote opened after /c; cmd.exe strips that outer pair and runs what is between.
  line += '"';
  return line;
}

Result<std::string> build_start_command_line(std::string_view cmd_exe, std::string_view program,
                                             const std::vector<std::string>& arguments) {
  const bool batch = is_batch_script(program);
  auto line = batch ? build_batch_command_line(cmd_exe, program, arguments)
                    : build_command_line(program, arguments);
  if (!line) {
    return line;
  }
  // Measured after quoting, since escapes lengthen the line, and in UTF-16 units rather than UTF-8
  // bytes.
  const std::size_t units = utf16_units(*line);
  // The direct limit includes the terminating NUL, so 32766 units pass and 32767 fail; the cmd.exe
  // limit is compared without one, so 8191 pass.
  if (batch ? units > kMaxCmdCommandLineChars : units + 1 > kMaxCommandLineUnits) {
    return make_error(
        "too_long",
        "command line of " + std::to_string(units) + " characters is longer than " +
            (batch ? std::string("cmd.exe reads (8191)") : std::string("Windows takes (32767)")));
  }
  return line;
}

}  // namespace quilltap::platform::windows
