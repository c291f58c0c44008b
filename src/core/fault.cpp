#include "core/fault.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

namespace kovalin {
namespace {

// Initial-exec: static TLS, so that no thread ever needs memory to reach the
// flag (the lazy allocation of dynamic TLS aborts the process when it fails).
[[gnu::tls_model("initial-exec")]] thread_local bool carrying = false;
std::atomic<bool> first_report{true};

void write_all(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool backtraces_wanted() noexcept {
    static const bool wanted = [] {
        const char* value = std::getenv("KOVALIN_BACKTRACE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return wanted;
}

void report(const std::string& message, const std::source_location& where) {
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
    if (first_report.exchange(false))
        text += "kovalin: set KOVALIN_BACKTRACE=1 to add a backtrace to these reports\n";
    // One write per report, so that reports of concurrent workers do not interleave.
    write_all(text);
    if (backtraces_wanted()) {
        void* frames[64];
        const int depth = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    }
}

} // namespace

void Fault::raise(std::string message, std::source_location where) {
    if (carrying) fatal("kovalin: a failure occurred while another was being processed");
    carrying = true;
    report(message, where);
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
    void* globals = abi::__cxa_get_globals();
    asm volatile("" : : "r"(globals), "r"(&carrying) : "memory");
}

void fatal(const char* why) noexcept {
    write_all("\n");
    write_all(why);
    write_all("\n");
    std::abort();
}

void raise_unordered_comparison(std::source_location where) {
    Fault::raise(unordered_comparison_message, where);
}

} // namespace kovalin
