#include "platform/throw_site.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <vector>

#if defined(QUORVO_STACKTRACE_LIBBACKTRACE)
// File and line of each call, read from the program's debug information by
// GCC's libbacktrace (link -lbacktrace). One state shared by all threads; the
// listing is made under a lock.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#endif
#include <boost/stacktrace.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(QUORVO_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace quorvo {

namespace {

constexpr size_t kMaxFrames = 64;

// The calls active at this thread's latest throw, innermost first, and what
// was thrown. Constant-initialised, so reading it needs no set-up.
struct ThrowSite {
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    size_t frames = 0;
    boost::stacktrace::frame::native_frame_ptr_t addresses[kMaxFrames + 1] = {};
};
thread_local ThrowSite lastThrow;

std::string hexNumber(uintptr_t value) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kHex[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

// One line per call: " 3# name at file:line" when the source is known, else
// " 3# name in module+0xoffset" (the offset is what addr2line -e module reads),
// the name left out when the symbol is not known.
std::string formatListing(const boost::stacktrace::frame::native_frame_ptr_t* addresses,
                          size_t count) {
#if defined(QUORVO_STACKTRACE_LIBBACKTRACE)
    static std::mutex symbolizing;
    std::lock_guard guard(symbolizing);
#endif
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        boost::stacktrace::frame frame(addresses[i]);
        std::string index = std::to_string(i);
        if (index.size() < 2) out += ' ';
        out.append(index).append("# ");
        std::string name = frame.name();
        out.append(name);
#if defined(QUORVO_STACKTRACE_LIBBACKTRACE)
        if (std::string file = frame.source_file(); !file.empty()) {
            out.append(" at ").append(file).append(":").append(std::to_string(frame.source_line()));
            out += '\n';
            continue;
        }
#endif
        Dl_info info{};
        if (dladdr(addresses[i], &info) != 0 && info.dli_fname && *info.dli_fname) {
            auto offset = reinterpret_cast<uintptr_t>(addresses[i]) -
                          reinterpret_cast<uintptr_t>(info.dli_fbase);
            if (!name.empty()) out.append(" in ");
            out.append(info.dli_fname).append("+").append(hexNumber(offset));
        } else if (name.empty()) {
            out.append(hexNumber(reinterpret_cast<uintptr_t>(addresses[i])));
        }
        out += '\n';
    }
    return out;
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow realCxaThrow() {
    static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}

// Called at every throw of this process, before the exception starts on its
// way: remembers the calls that led here. Takes no lock and allocates nothing.
__attribute__((noinline)) void noteThrow(void* object, std::type_info* type) noexcept {
    ThrowSite& site = lastThrow;
    site.object = object;
    site.type = type;
    site.frames = 0;
    // Skips noteThrow itself and the __cxa_throw below; the count includes the
    // terminating null entry.
    size_t stored = boost::stacktrace::safe_dump_to(2, site.addresses, sizeof site.addresses);
    site.frames = stored > 0 ? stored - 1 : 0;
}

[[noreturn]] void throwOnwards(void* object, std::type_info* type, void (*destroy)(void*)) {
    CxaThrow real = realCxaThrow();
    if (!real) std::abort();
#if defined(QUORVO_ADDRESS_SANITIZER)
    // What the sanitizer's own __cxa_throw does, in case this one replaced it.
    __asan_handle_no_return();
#endif
    real(object, type, destroy);
    std::abort();  // __cxa_throw does not return
}

}  // namespace

void forgetThrowSite() {
    lastThrow.object = nullptr;
    lastThrow.type = nullptr;
    lastThrow.frames = 0;
}

std::string currentFailureListing(const std::exception* thrown) {
    const ThrowSite& site = lastThrow;
    bool known = false;
    if (site.frames > 0) {
        if (thrown) {
            known = dynamic_cast<const void*>(thrown) == site.object;
        } else {
            const std::type_info* type = abi::__cxa_current_exception_type();
            known = type && site.type && *type == *site.type;
        }
    }
    if (known) return formatListing(site.addresses, site.frames);

    // Thrown where no note was taken (another thread, a rethrown exception_ptr):
    // the calls that are handling it.
    boost::stacktrace::stacktrace here(0, kMaxFrames);
    std::vector<boost::stacktrace::frame::native_frame_ptr_t> addresses;
    addresses.reserve(here.size());
    for (const auto& frame : here) addresses.push_back(frame.address());
    return formatListing(addresses.data(), addresses.size());
}

}  // namespace quorvo

// Every throw of the process passes here first, so that a catch block can list
// the calls where a failure was thrown rather than only where it was caught.
// The C++ runtime's own __cxa_throw (or a sanitizer's, which calls it) then
// throws as usual.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    quorvo::noteThrow(object, type);
    quorvo::throwOnwards(object, type, destroy);
}
}  // namespace __cxxabiv1
