#include "updater/download/update_download.h"

#include "platform/os.h"
#include "updater/download/block_download.h"
#include "updater/download/package_transfer.h"
#include "updater/download/whole_download.h"
#include "updater/net/http_client.h"
#include "updater/verify/minisign.h"

namespace solvane {
namespace {

// The package, verified: built from blocks where it can be, else whole.
Result<PackageFile> transferPackage(PackageTransfer& transfer) {
    if (TRY(buildFromBlocks(transfer))) return transfer.finishBuilt();
    // Nothing is asked once the page's time is over, or the page has gone.
    if (auto end = transfer.mustEnd()) return fail(*end);
    TRY(downloadWhole(transfer));
    return transfer.finishWhole();
}

}  // namespace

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
    PackageFile verified = TRY(transferPackage(transfer));
    // Verified against the update's signature: what its signed comment says
    // of the package is now the signer's word.
    verified.setSignedNextKey(trustedCommentField(update.signature, "next-key"));
    return verified;
}

}  // namespace solvane
