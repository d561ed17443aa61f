#pragma once
// The quoted form of a text: one line, between double quotes, with backslash escapes, so that a message
// can be shown inside a log or context line whatever it holds.
#include <string>
#include <string_view>

namespace common {

// The text between double quotes. Backslash, double quote, tab, carriage return, line feed and NUL are
// written as \\, \", \t, \r, \n and \0; every other control or format character, separator, private-use
// character, noncharacter and combining mark as \u{hex} (lower-case hex, no leading zeros); everything
// else, non-ASCII letters and the single quote included, as itself. A byte that starts no well-formed
// UTF-8 character is shown as U+FFFD. The result never holds a line break.
std::string quoted_form(std::string_view text);

// The text with every control character (C0 with the line feed and tab, DEL, C1) written as \u{hex}
// and all else as it stands, for a name read from disk that goes to a terminal inside a line: it can
// then neither end the line nor send the terminal a command.
std::string escape_controls(std::string_view text);

}  // namespace common
