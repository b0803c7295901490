// Thread naming. Linux keeps 15 bytes of a name; every name the program uses is unique in those.
#pragma once

#include <string>
#include <string_view>

namespace pelsar {

// Names the calling thread (cut to 15 bytes at a character boundary) and remembers the full name
// for log and panic texts.
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, or "main" for the process's first thread, or
// "<unnamed>".
std::string current_thread_name();

}  // namespace pelsar
