#include "updater/download/whole_download.h"

#include <string>

#include "base/text.h"

namespace solvane {
namespace {

// What a server said of the package in a whole answer (a 200): what a
// resumption asks for and checks against.
struct Representation {
    std::optional<std::uint64_t> length;  // Content-Length, when it was given and readable
    std::string validator;                // a strong ETag, else Last-Modified; empty when neither
};

Representation representationOf(const HttpHead& head) {
    const std::string* length = findHeader(head.headers, "Content-Length");
    Representation r{length ? parseDecimal(*length) : std::nullopt, {}};
    if (const std::string* tag = findHeader(head.headers, "ETag"); tag && !tag->starts_with("W/") && !tag->empty())
        r.validator = *tag;
    else if (const std::string* modified = findHeader(head.headers, "Last-Modified"))
        r.validator = *modified;
    return r;
}

// Why a 206 answer to "bytes=<from>-" cannot continue the package; nothing
// when it can: it must carry exactly the rest ("bytes <from>-<length - 1>/
// <length>") of the same representation.
std::optional<std::string> resumptionFault(const HttpHead& head, std::uint64_t from, const Representation& asked) {
    const std::string* range = findHeader(head.headers, "Content-Range");
    const std::string expected =
        "bytes " + std::to_string(from) + "-" + std::to_string(*asked.length - 1) + "/" + std::to_string(*asked.length);
    if (!range || *range != expected)
        return "the server resumed the download with other bytes than asked for (Content-Range: " +
               (range ? *range : std::string("none")) + ", asked for " + expected + ")";
    // The validator the resumption was asked with, where the answer names one of its kind.
    const std::string* named = findHeader(head.headers, asked.validator.starts_with('"') ? "ETag" : "Last-Modified");
    if (!asked.validator.empty() && named && *named != asked.validator)
        return std::string("the server resumed the download from another version of the package");
    return std::nullopt;
}

}  // namespace

Result<void> downloadWhole(PackageTransfer& t) {
    // A page that asks for a range itself gets exactly what it asked for.
    const bool resumable = t.hasNoRangeHeaders();
    Json contentLength = nullptr;      // the first answer's, for Started
    Representation current;            // of the answer the file's bytes come from
    std::optional<std::string> fatal;  // ends the download at once, resumable or not
    for (int attempt = 0;; ++attempt) {
        if (auto end = t.mustEnd()) return fail(*end);  // nothing is asked after the page's time
        const bool resuming = attempt > 0;
        const std::uint64_t from = t.package.size();
        HttpGetOptions get = t.request(t.update.downloadUrl.toString());
        if (resuming) {
            get.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
            if (!current.validator.empty()) get.headers.push_back({"If-Range", current.validator});
        }
        // The package a whole answer describes, refused before its body when
        // it says it is larger than a package may be.
        const auto describes = [&](const HttpHead& h) {
            current = representationOf(h);
            if (current.length && *current.length > t.ctx.maxPackageBytes) fatal = t.tooLarge();
            return !fatal;
        };
        auto head = httpGet(
            get,
            [&](const HttpHead& h) {
                if (h.status < 200 || h.status > 299) return false;
                if (!resuming) {
                    // (After a package that could not be built from blocks, the file is empty again.)
                    if (!describes(h)) return false;
                    if (current.length) contentLength = *current.length;
                    return true;
                }
                if (h.status == 206) {
                    fatal = resumptionFault(h, from, current);
                    return !fatal;
                }
                if (h.status != 200) {
                    fatal = "the server answered a resumed download with status " + std::to_string(h.status) + " " +
                            h.reason;
                    return false;
                }
                // The whole package again: the server does not send ranges,
                // or the package changed since. The file starts over.
                if (auto emptied = t.package.restart(); !emptied) {
                    fatal = emptied.error();
                    return false;
                }
                t.hash.restart();
                return describes(h);
            },
            [&](std::span<const std::uint8_t> chunk) {
                t.events.start(contentLength);
                if (auto written = t.append(chunk); !written) {
                    fatal = written.error();
                    throw std::runtime_error(written.error());
                }
            });
        if (fatal) return fail(*fatal);
        if (!head && t.cancelled()) return fail(std::string(kCancelledText));
        const bool answered = head && head->status >= 200 && head->status <= 299;
        // An answer that ended complete by its own measure but short of the
        // package's length is a transfer cut short too.
        const bool endedShort = answered && current.length && t.package.size() < *current.length;
        if (answered && !endedShort) return {};
        std::string failure =
            endedShort ? "the server ended the download after " + std::to_string(t.package.size()) + " of " +
                             std::to_string(*current.length) + " bytes"
            : head ? "`Download request failed with status: " + std::to_string(head->status) + " " + head->reason + "`"
                   : head.error();
        // Resumed when the server named the package's length and the
        // transfer ended short of it (cut, stalled, or a server error in
        // answer to a resumption), while attempts and time are left.
        const bool cutShort = !head || (resuming && head->status >= 500) || endedShort;
        const auto pause = t.ctx.resume.firstPause * (1LL << std::min(attempt, 16));
        if (!resumable || !cutShort || !current.length || t.package.size() >= *current.length ||
            attempt + 1 >= t.ctx.resume.attempts || (t.timeout && PackageTransfer::Clock::now() + pause >= t.deadline))
            return fail(std::move(failure));
        if (!t.pauseFor(pause)) return fail(std::string(kCancelledText));
    }
}

}  // namespace solvane
