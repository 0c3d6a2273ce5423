// velmora's own standard streams, made safe before anything else opens a file or writes a line.
#pragma once

#include "core/error.hpp"

namespace velmora::platform {

// On POSIX: descriptors 0 to 2 that were closed at start are opened on the null device, so
// that no file, socket or pipe velmora opens later lands on them (log lines would then go into
// it); and SIGPIPE is ignored, so a reader of standard error that goes away costs only the
// lines written to it. Call it first, before any other descriptor is opened.
// On Windows nothing is needed: files and sockets are handles, never the runtime's
// descriptors 0 to 2, and a missing standard handle only makes writes to it fail.
Status own_standard_streams();

}  // namespace velmora::platform
