// The console a windowless program may have been started from, made usable at start-up, and
// its stop signals.
#pragma once

namespace velmora::platform {

// Makes standard output and error usable before anything is written: a windowless Windows
// program attaches to the console of the process that started it, if there is one.
void prepare_console();

// The stop signals (Ctrl-C: SIGINT on POSIX, the console's Ctrl-C event on Windows; SIGTERM;
// SIGHUP on POSIX) are for the signal watcher alone, and never take their default action
// (ending the process) while the runtime winds down. defer_interrupts() runs on the main thread
// before any other thread starts: on POSIX they are then blocked there and in every thread
// started from there, and the loop threads, which may run the watcher, take them again with
// accept_interrupts(). ignore_interrupts() runs once the runtime is gone, the watcher's signal
// set with it: on Windows Ctrl-C and a raised SIGTERM are ignored from then on; on POSIX such a
// signal already finds no thread that takes it and stays pending until the process ends.
void defer_interrupts();
void accept_interrupts();
void ignore_interrupts();

}  // namespace velmora::platform
