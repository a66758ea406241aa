/*
 * Ties a new installer to the signer of the running program. publisherCheckFor reads the program's
 * own signer and pairs it with the build's matching rule; checkInstallerPublisher then verifies
 * the installer's signature and compares the two signers by that rule. An unsigned program yields
 * no check at all, so the caller must handle an empty result as well as a failure.
 */
#include "updater/install/installer_publisher.h"

#include <sodium.h>

#include <cstdio>
#include <string_view>

#include "base/build_config.h"

namespace solvane {
namespace {

Error notThisPublisher(const std::string& why) {
    return fail("the new installer is not signed by this program's publisher: " + why + "; nothing was installed");
}

std::string described(const platform::CodeSigner& signer) {
    return signer.subject + " (issued by " + signer.issuer + ")";
}

}  // namespace

PublisherMatch buildPublisherMatch() {
    // Any value other than exactly "thumbprint" selects the subject and issuer rule.
    return std::string_view(SOLVANE_UPDATE_PUBLISHER_MATCH) == "thumbprint" ? PublisherMatch::Thumbprint
                                                                            : PublisherMatch::SubjectAndIssuer;
}

std::string thumbprintOf(const platform::CodeSigner& signer) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, signer.certificate.data(), signer.certificate.size());
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : digest) {
        // High half first: the byte 0xA7 becomes "A7", and the 32-byte digest gives 64 characters.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

Result<std::optional<PublisherCheck>> publisherCheckFor(const std::filesystem::path& program) {
    auto signer = platform::readCodeSigner(program);
    // An unreadable signature is a failure, kept apart from having none, so a read error cannot
    // switch the check off.
    if (!signer)
        return fail("this program's own signature cannot be read (" + signer.error() + "); nothing was installed");
    if (!*signer) {
        std::fprintf(stderr,
                     "update: this program is not Authenticode-signed (a development build): the new installer's "
                     "publisher is not checked\n");
        std::fflush(stderr);
        return std::optional<PublisherCheck>();
    }
    return std::optional(PublisherCheck{.running = std::move(**signer), .match = buildPublisherMatch()});
}

Result<void> checkInstallerPublisher(const std::filesystem::path& installer, const PublisherCheck& check) {
    auto signer = check.verify(installer);
    if (!signer) return notThisPublisher("its signature is not valid: " + signer.error());
    if (!*signer) return notThisPublisher("it carries no Authenticode signature");
    const platform::CodeSigner& theirs = **signer;
    const platform::CodeSigner& ours = check.running;
    // Under this rule a renewed certificate is refused even when its subject and issuer are
    // unchanged, because its bytes differ.
    if (check.match == PublisherMatch::Thumbprint) {
        const std::string theirPrint = thumbprintOf(theirs), ourPrint = thumbprintOf(ours);
        if (theirPrint != ourPrint)
            return notThisPublisher("it is signed by the certificate " + theirPrint + " of " + theirs.subject +
                                    ", this program by " + ourPrint);
        return {};
    }
    // Both names must agree: the same subject under another issuer is refused.
    if (theirs.subjectName != ours.subjectName || theirs.issuerName != ours.issuerName)
        return notThisPublisher("it is signed by " + described(theirs) + ", this program by " + described(ours));
    return {};
}

}  // namespace solvane
