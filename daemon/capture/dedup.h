// Pure text clean-up applied to captured text before it is stored, and the
// application name recorded for a program file. No state, no I/O, no failure.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::dedup {

// Removes invisible and control characters (tab, line feed, carriage return
// and C1 controls stay), squeezes runs of spaces and tabs, trims each line,
// and drops blank lines and a line identical to the last kept one. Lines are
// joined by one line feed, with no final line feed.
std::string clean_text(std::string_view text);

// Drops lines that are an unfinished earlier state of a longer line of the
// same text ("Hello wor" beside "Hello world"). Texts of fewer than 2 or more
// than 5000 lines come back unchanged.
std::string drop_partial_lines(std::string_view text);

}  // namespace tarnwick::dedup
