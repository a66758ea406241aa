#include "updater/package_transfer.h"

#include <algorithm>
#include <thread>

namespace solvane {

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
    // (Rounded up: a limit that ends before the page's time would be taken
    // for a fault of the server, not for the page's time being over.)
    if (timeout)
        get.timeout = std::max(std::chrono::milliseconds(1),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    return get;
}

}  // namespace solvane
