// The console a windowless program may have been started from, made usable at start-up, and
// its Ctrl-C.
#pragma once

namespace velmora::platform {

// Makes standard output and error usable before anything is written: a windowless Windows
// program attaches to the console of the process that started it, if there is one.
void prepare_console();

// Ctrl-C (SIGINT on POSIX, the console's Ctrl-C event on Windows) is for the signal watcher
// alone, and never takes its default action (ending the process) while the runtime winds
// down. defer_interrupts() runs on the main thread before any other thread starts: on POSIX
// SIGINT is then blocked there and in every thread started from there, and the loop threads,
// which may run the watcher, take it again with accept_interrupts(). ignore_interrupts() runs
// once those threads have stopped: on Windows Ctrl-C is ignored from then on; on POSIX a
// SIGINT already finds no thread that takes it and stays pending until the process ends.
void defer_interrupts();
void accept_interrupts();
void ignore_interrupts();

}  // namespace velmora::platform
