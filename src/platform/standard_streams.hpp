// velmora's own standard streams, made safe before anything else opens a file or writes a line.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace velmora::platform {

// Standard error's descriptor in the C runtime, on every platform.
inline constexpr int standard_error_descriptor = 2;

// On POSIX: descriptors 0 to 2 that were closed at start are opened on the null device, so
// that no file, socket or pipe velmora opens later lands on them (log lines would then go into
// it); and SIGPIPE is ignored, so a reader of standard error that goes away costs only the
// lines written to it. Call it first, before any other descriptor is opened.
// On Windows nothing is needed: files and sockets are handles, never the runtime's
// descriptors 0 to 2, and a missing standard handle only makes writes to it fail.
Status own_standard_streams();

// Writes all bytes to a descriptor of the C runtime, past stdio's buffers and locks (on Windows
// in the descriptor's own text or binary mode). Blocks while the reader does not read: a full
// pipe, a paused terminal, a console held in selection mode. False when the system reports a
// failure (a reader that went away, a stream that is not there).
bool write_descriptor(int fd, std::string_view bytes);

// Whether standard error is the journal's stream: JOURNAL_STREAM holds "<device>:<inode>" in
// decimal, as the service manager sets it for a unit whose standard error goes to the journal,
// and descriptor 2 is that very stream (a child whose standard error was sent elsewhere
// inherits the variable, not the stream). Always false on Windows.
bool standard_error_is_journal();

// The check above for a variable's value and a descriptor.
bool is_journal_stream(std::string_view variable, int fd);

}  // namespace velmora::platform
