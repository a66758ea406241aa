#include "updater/download/package_transfer.h"

#include <algorithm>
#include <thread>

namespace solvane {

void ProgressPacer::arrived(std::size_t length) {
    pending_ += length;
    const auto now = clock_();
    if (!sentAny_ || now - lastSent_ >= kInterval) send(now);
}

void ProgressPacer::flush() {
    if (pending_ > 0) send(clock_());
}

void ProgressPacer::send(std::chrono::steady_clock::time_point now) {
    emit_(pending_);
    pending_ = 0;
    sentAny_ = true;
    lastSent_ = now;
}

bool PackageTransfer::pauseFor(std::chrono::milliseconds pause) const {
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
        if (cancelled()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
    return !cancelled();
}

HttpGetOptions PackageTransfer::request(std::string url) const {
    HttpGetOptions get{std::move(url),
                       headers,
                       std::nullopt,
                       update.proxy,
                       ctx.settings->dangerousAcceptInvalidCerts,
                       ctx.settings->dangerousAcceptInvalidHostnames,
                       ctx.caFile,
                       ctx.stallLimit,
                       ctx.cancelled};
    get.minBytesPerSecond = ctx.minBytesPerSecond;
    // (Rounded up: a limit that ends before the page's time would be taken
    // for a fault of the server, not for the page's time being over.)
    if (timeout) {
        get.timeout = std::max(std::chrono::milliseconds(1),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        get.namedTimeout = timeout;  // (what the page gave, for the words when it runs out)
    }
    return get;
}

}  // namespace solvane
