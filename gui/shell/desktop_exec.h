// The Exec line of the desktop entries this program writes (its launcher
// and link handler, its login entry), quoted and escaped as the Desktop
// Entry rules say, and read back the same way: the desktop reads the value
// as a string (its backslash escapes first), then its field codes ("%u",
// "%%"), then splits it into arguments by the shell's double-quote rules.
// A path is outside input (the folder the program was started from): one
// holding a line break, a quote, a "$" or a "%" must stay one argument and
// can never add a key or a field code to the entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::gui::desktop_exec {

// `program` as the first word of an Exec value: in double quotes, with
// '"', '`', '$' and '\' escaped inside them, '%' written "%%", and the
// string escapes (\\, \n, \t, \r) over the whole. Fails for text that is
// not UTF-8 or holds a control character other than tab, line feed and
// carriage return, which a desktop entry cannot carry.
Result<std::string> exec_program(std::string_view program);

// A value of type string with its escapes written (\\, \n, \t, \r); fails
// as exec_program does.
Result<std::string> string_value(std::string_view text);

// The program an Exec value starts, read as the desktop reads it: its first
// argument after the string escapes, the field codes and the quoting. An
// unquoted first word ends at the first blank. Nothing for an empty value
// or an unclosed quote.
std::optional<std::string> exec_first_argument(std::string_view exec_value);

}  // namespace tarnwick::gui::desktop_exec
