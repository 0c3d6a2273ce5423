// The console a windowless program may have been started from, and its Ctrl-C.
#pragma once

namespace velmora::platform {

// Makes standard output and error usable before anything is written: a windowless Windows
// program attaches to the console of the process that started it, if there is one.
void prepare_console();

// Keeps Ctrl-C (SIGINT on POSIX, the console's Ctrl-C event on Windows) from ending the
// process while nothing listens for it: before the signal watcher is set up on Windows, and
// on both once the runtime has stopped and the watcher with it. Called on the main thread
// before any other thread starts, which on POSIX then inherit a blocked SIGINT; the loop
// threads that may run the watcher take it again with accept_interrupts(). A signal that
// arrives when only blocked threads are left stays pending until the process ends.
void defer_interrupts();
void accept_interrupts();

}  // namespace velmora::platform
