#include "core/fault.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "core/report.hpp"

// The C++ runtime's per-thread exception state. libstdc++ and libc++abi both
// export it; only libstdc++'s <cxxabi.h> declares it.
extern "C" void* __cxa_get_globals() noexcept;

namespace kovalin {
namespace {

// Initial-exec: static TLS, so that no thread ever needs memory to reach the
// flag (the lazy allocation of dynamic TLS aborts the process when it fails).
[[gnu::tls_model("initial-exec")]] thread_local bool carrying = false;
std::atomic<bool> first_report{true};

bool backtraces_wanted() noexcept {
    static const bool wanted = [] {
        const char* value = std::getenv("KOVALIN_BACKTRACE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return wanted;
}

// Frames in this library are printed as its file and offset, which
// `addr2line -f -C -e <file> <offset>` turns into a function name (the
// library keeps its symbol table but exports only two symbols, so glibc
// would name them after the nearest export). Other frames as glibc gives them.
void append_backtrace(std::string& text) {
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    const std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, depth),
                                                               &std::free);
    if (!symbols) return;
    Dl_info self{};
    const bool found_self = ::dladdr(reinterpret_cast<void*>(&append_backtrace), &self) != 0 &&
                            self.dli_fname != nullptr;
    for (int i = 0; i < depth; ++i) {
        Dl_info frame{};
        if (found_self && ::dladdr(frames[i], &frame) != 0 && frame.dli_fbase == self.dli_fbase) {
            char offset[32];
            std::snprintf(offset, sizeof offset, "(+%#tx)",
                          static_cast<char*>(frames[i]) - static_cast<char*>(self.dli_fbase));
            text.append(self.dli_fname).append(offset).append("\n");
        } else {
            text.append(symbols.get()[i]).append("\n");
        }
    }
}

// The report, backtrace included, goes out in one write. Memory that runs
// short while it is put together costs the report, not the failure.
void report(const std::string& message, const std::source_location& where) noexcept {
    try {
        char name[64] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
            std::strcpy(name, "<unnamed>");
        std::string text = "\nkovalin: internal failure on thread '";
        text += name;
        text += "' (id ";
        text += std::to_string(static_cast<long long>(::gettid()));
        text += ") at ";
        text += where.file_name();
        text += ':';
        text += std::to_string(where.line());
        text += ":\n";
        text += message;
        text += '\n';
        if (backtraces_wanted())
            append_backtrace(text);
        else if (first_report.exchange(false))
            text += "kovalin: set KOVALIN_BACKTRACE=1 to add a backtrace to these reports\n";
        write_report(text);
    } catch (...) {
        write_report("\nkovalin: an internal failure could not be reported (out of memory)\n");
    }
}

} // namespace

void Fault::raise(std::string message, std::source_location where) {
    if (carrying) fatal("kovalin: a failure occurred while another was being processed");
    report(message, where);
    // Marked only now: nothing between here and the boundary can fail.
    carrying = true;
    throw Fault(std::move(message));
}

void Fault::resume(std::string message) {
    if (carrying) fatal("kovalin: a failure occurred while another was being processed");
    carrying = true;
    throw Fault(std::move(message));
}

void fault_handled() noexcept {
    carrying = false;
}

void prepare_thread_for_faults() noexcept {
    // The C++ runtime's exception globals and this file's flag. The results
    // are kept alive so that the (pure) calls are not dropped.
    void* globals = ::__cxa_get_globals();
    asm volatile("" : : "r"(globals), "r"(&carrying) : "memory");
}

void fatal(const char* why) noexcept {
    const std::string_view text(why);
    char line[512];
    const std::size_t length = std::min(text.size(), sizeof line - 2);
    line[0] = '\n';
    std::memcpy(line + 1, text.data(), length);
    line[length + 1] = '\n';
    write_report(std::string_view(line, length + 2));
    std::abort();
}

void raise_unordered_comparison(std::source_location where) {
    Fault::raise(unordered_comparison_message, where);
}

} // namespace kovalin
