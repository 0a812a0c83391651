#pragma once
// Where a failure was thrown. This unit defines the process's __cxa_throw: every throw first
// notes its calls (at most 64, in a fixed per-thread buffer, without allocating or locking), then
// goes on to the C++ runtime's own __cxa_throw. A catch block can then list the calls where the
// exception it handles was thrown, rather than only where it is caught. A failure thrown where no
// note matches (another thread, a rethrown exception_ptr) is listed from where it is caught.

#include <exception>
#include <string>

namespace quorvo {

// The call listing of the exception being handled, innermost first, one line per call:
// " 3# name at file:line" when the source is known, else " 3# name in module+0xoffset" (the
// offset is what addr2line -e module reads), the name left out when the symbol is not known.
// Taken where it was thrown when that is known for this thread and this exception, else where it
// is being handled. `thrown` is the caught std::exception, or null for one of another type. Call
// only inside a catch block.
[[nodiscard]] std::string currentFailureListing(const std::exception* thrown);

// Forgets the throw site remembered for this thread.
void forgetThrowSite();

}  // namespace quorvo
