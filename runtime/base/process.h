// The process's command-line arguments. Callable from any thread: the
// arguments are read once, under a once-guard, and never change after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ot {

// The arguments in order, the program's own name first, as the system
// holds them (/proc/self/cmdline); empty when that cannot be read.
const std::vector<std::string>& processArguments();

// Splits a command-line record of NUL-terminated arguments; a last argument
// without its NUL still counts.
std::vector<std::string> splitArguments(std::string_view record);

// Makes a write to a closed pipe or socket fail with EPIPE instead of
// ending the process; every program calls it first thing in main.
void ignoreBrokenPipeSignal();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file or socket the program opens later takes one of their numbers
// (log lines written to descriptor 1 would go into it). Programs call it
// first thing in main, before any other thread starts.
void openClosedStandardDescriptors();

// Ends a program's process with the status once its standard output is
// flushed, without running static destructors or atexit handlers: a
// background thread (the GPU warm-up opening its device) may still be using
// what they would tear down. Programs end this way instead of returning
// from main.
[[noreturn]] void endProcess(int status);

// Module set-up that the daemon's start-up calls before anything else.
// The arguments are read on first use, so there is nothing to set up here.
inline void initProcessStatics() {}

}  // namespace ot
