/*
 * Turns an exception that leaves a handler into a report and a 500 answer. The wrapper copies the
 * failure text and the call listing inside the catch clause, then formats and writes the report
 * after it, when the exception may already be gone.
 */
#include "recovery.h"

#include <cxxabi.h>

#include <boost/core/demangle.hpp>
#include <exception>
#include <typeinfo>
#include <utility>

#include "platform/log.h"
#include "platform/throw_site.h"
#include "request_log.h"

namespace quorvo {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";

std::string unknownFailureText() {
    // Gives a type only while an exception is being handled, so this must be called from inside a
    // catch clause.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown failure";
    return "unknown failure of type " + boost::core::demangle(type->name());
}

void reportFailure(int errFd, std::string_view failure, std::string_view listing) {
    std::string loggerTime = logTimestamp();
    writeSerialized(
        errFd, formatRecoveryReport(loggerTime, recordTimestamp(loggerTime), failure, listing));
}

}  // namespace

std::string formatRecoveryReport(std::string_view loggerTimestamp, std::string_view recordTimestamp,
                                 std::string_view failure, std::string_view listing) {
    std::string out;
    // The 64 bytes are an estimate for the timestamps and fixed text; a longer report just grows
    // the string.
    out.reserve(64 + failure.size() + listing.size());
    out.append("\n\n").append(kRed).append(loggerTimestamp).append(" [Recovery] ");
    out.append(recordTimestamp).append(" panic recovered:\n").append(failure).append("\n");
    out.append(listing).append(kReset).append("\n");
    return out;
}

HandlerWrapper makeRecovery(int errFd) {
    return [errFd](const Handler& handler, const Request& req) -> Answer {
        std::string failure;
        std::string listing;
        forgetThrowSite();
        try {
            Answer answer = handler(req);
            return answer;
        } catch (abi::__forced_unwind&) {
            // This clause must stand before `catch (...)`: the GNU runtime ends the process when a
            // forced unwind is swallowed.
            throw;  // a cancelled thread must finish unwinding
        } catch (const std::exception& e) {
            failure = e.what();
            listing = currentFailureListing(&e);
        } catch (...) {
            failure = unknownFailureText();
            listing = currentFailureListing(nullptr);
        }
        reportFailure(errFd, failure, listing);
        // A fresh answer is built, so nothing the handler had prepared reaches the client.
        Answer failed;
        failed.status = 500;
        return failed;
    };
}

}  // namespace quorvo
