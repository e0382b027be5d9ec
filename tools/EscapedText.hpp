#pragma once
// How kiv-doctor shows bytes and text that come from files and locations, so that no name can break
// a line of a report or drive the terminal.
//
// Pure; any thread.

#include <string>

namespace doctor {

// `bytes` with everything but printable ASCII escaped: \n, \r, \t, \0, \", \\ and \xHH.
std::string escapedBytes(const std::string& bytes);

// `text` (a location, a command line) for one line of the text report: well-formed UTF-8 letters
// stay as they are; control characters (C0, DEL, C1) become \n, \r, \t, \0 or \xHH per byte, a
// backslash becomes \\, and a byte that is not part of a well-formed UTF-8 character becomes \xHH,
// so that no name can break a line, drive the terminal or pass for an escape.
std::string escapedText(const std::string& text);

} // namespace doctor
