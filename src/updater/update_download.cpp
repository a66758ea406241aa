#include "updater/update_download.h"

#include "platform/os.h"
#include "updater/http_client.h"
#include "updater/package_transfer.h"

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

Result<PackageFile> downloadAndVerify(const DownloadContext& ctx, const PendingUpdate& update,
                                      const DownloadOptions& options,
                                      const std::function<void(const Json&)>& sendEvent) {
    std::vector<HttpHeader> headers = update.headers;
    if (options.headers) {
        headers.clear();  // replaces the check's headers; a name given twice is sent twice
        for (const auto& [name, value] : *options.headers) {
            TRY(validateHeader(name, value));
            headers.push_back({name, value});
        }
    }
    if (!hasHeader(headers, "Accept")) headers.push_back({"Accept", "application/octet-stream"});

    // The package goes to a file of its own as it arrives (removed again
    // unless the download succeeds and is verified).
    auto& os = platform::os();
    PackageFile package = TRY(PackageFile::create(ctx.downloadRoot.empty() ? os.tempDir() : ctx.downloadRoot,
                                                  update.appName, update.version, systemRandomBytes()));
    PageEvents events(sendEvent);
    PackageTransfer transfer(ctx, update, std::move(headers), options, std::move(package), events);
    if (TRY(buildFromBlocks(transfer))) return transfer.finishBuilt();
    TRY(downloadWhole(transfer));
    return transfer.finishWhole();
}

}  // namespace solvane
