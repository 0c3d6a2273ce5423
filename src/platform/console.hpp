// The console that standard output and error reach, made usable at start-up.
#pragma once

namespace velmora::platform {

// Makes standard output and error usable before anything is written: a windowless Windows
// program attaches to the console of the process that started it, if there is one.
void prepare_console();

}  // namespace velmora::platform
