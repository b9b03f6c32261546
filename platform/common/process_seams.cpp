/*
 * Holds two replaceable hooks, one for opening URLs and one for filtering process lists, each
 * under its own mutex, plus the parts of ProcessHandle that only move or read its fields.
 */
#include "process_seams.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace platform {
namespace {

std::mutex g_url_mutex;
std::function<int(const std::string&)> g_url_opener;

std::mutex g_filter_mutex;
std::function<bool(const ProcessInfo&)> g_list_filter;

}  // namespace

void SetUrlOpener(std::function<int(const std::string&)> opener) {
    std::lock_guard<std::mutex> lock(g_url_mutex);
    g_url_opener = std::move(opener);
}

bool OpenUrlThroughSeam(const std::string& url, int& result) {
    // Held while the opener runs, so an opener that calls SetUrlOpener would deadlock. Without an
    // opener, result stays untouched.
    std::lock_guard<std::mutex> lock(g_url_mutex);
    if (!g_url_opener) return false;
    result = g_url_opener(url);
    return true;
}

void SetProcessListFilter(std::function<bool(const ProcessInfo&)> keep) {
    std::lock_guard<std::mutex> lock(g_filter_mutex);
    g_list_filter = std::move(keep);
}

void FilterAndSort(std::vector<ProcessInfo>& out) {
    {
        std::lock_guard<std::mutex> lock(g_filter_mutex);
        if (g_list_filter) {
            // The filter returns true for what stays, hence the negation; it too runs under its
            // lock.
            out.erase(std::remove_if(out.begin(), out.end(), [](const ProcessInfo& p) { return !g_list_filter(p); }),
                      out.end());
        }
    }
    std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
}

// The assignment calls Close() on this new object first, so the members need their empty defaults
// by then.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        have_code_ = other.have_code_;
        code_ = other.code_;
        // Emptying the source leaves one owner of the descriptor and pid.
        other.fd_ = -1;
        other.pid_ = 0;
    }
    return *this;
}

bool ProcessHandle::ExitCode(std::uint32_t& code) {
    // Never waits: it reports only a code already stored, and otherwise leaves the argument alone.
    if (!have_code_) return false;
    code = code_;
    return true;
}

}  // namespace platform
