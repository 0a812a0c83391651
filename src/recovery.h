#pragma once
// The recovery: the one place on the request path that catches. A failure that escapes a handler
// is reported on standard error, with the calls where it was thrown, and answered with 500 so that
// the service goes on serving. A report is built whole and written with one write under the lock
// that the standard logger shares, so concurrent reports never interleave.

#include <string>
#include <string_view>

#include "http.h"

namespace quorvo {

// The report of a caught failure: "\n\n\x1b[31m", the logger's date and time,
// a blank, "[Recovery] <record time> panic recovered:\n<failure>\n<listing>",
// the reset code "\x1b[0m" and a line feed. `listing` holds one line per call.
[[nodiscard]] std::string formatRecoveryReport(std::string_view loggerTimestamp,
                                               std::string_view recordTimestamp,
                                               std::string_view failure, std::string_view listing);

// The recovery: runs the handler; a C++ exception that escapes it (any type)
// is reported on `errFd` with the failure's text (what() of a std::exception,
// "unknown failure of type <type>" otherwise) and a listing of the calls
// where it was thrown, innermost first, and answered with status 500, no
// headers and an empty body. Installs no signal handlers. The listing comes
// from platform/throw_site.h.
[[nodiscard]] HandlerWrapper makeRecovery(int errFd);

}  // namespace quorvo
