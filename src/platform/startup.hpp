#pragma once
// What the program takes from the system as it starts: its arguments and its standard streams.
#include <string>
#include <vector>

namespace platform {

// The program's arguments, the program path first, in UTF-8. Where the system hands main() its
// arguments in a narrower code page, they are read again from the system's own UTF-16 copy, so no
// character of a message body or a path is lost.
std::vector<std::string> program_arguments(int argc, char** argv);

// Opens the null device on each standard stream (input, output, error) the process was started without,
// so that no file the program opens later takes that stream's place and receives what is meant for it.
// Called first thing at start-up, before anything else is opened.
void fill_closed_standard_streams();

// Whether the process was started without a standard output: what it prints now reaches no one.
bool started_without_output();

// Maps the program's code into the process at once, where the system can. Most runs last a few
// milliseconds and take code from all over the image: mapped page by page, as each first use faults it
// in, it cost more than one request for all of it.
void map_program_image();

// Blocks of up to a few megabytes (the arrays of records a listing builds one from another) come from
// the heap, where a freed one is reused, rather than from fresh mappings that fault in page by page and
// are unmapped again when freed.
void keep_large_blocks_on_heap();

// Standard input, output and error carry bytes exactly as read and written: a hook's JSON, a message
// body and help text come out with the same line ends on every system, never translated.
void use_binary_standard_streams();

}  // namespace platform
