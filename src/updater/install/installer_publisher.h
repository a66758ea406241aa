// Whether a downloaded Windows installer comes from this program's
// publisher, by their Authenticode signatures: a second check beside the
// update key's, which a stolen update key alone does not pass. A signed
// program runs only an installer that the system verifies and whose
// certificate has the same subject and issuer as its own (one the
// publisher's authority renewed passes), or, in a build made so, the very
// same certificate (its SHA-256 thumbprint). An unsigned program (a
// development build) does not judge installers by their signatures.
//
// Threading: every function may run on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/code_signing.h"

namespace solvane {

enum class PublisherMatch { SubjectAndIssuer, Thumbprint };

// The build's rule (SOLVANE_UPDATE_PUBLISHER_MATCH).
PublisherMatch buildPublisherMatch();

// The upper-case hexadecimal SHA-256 of the signer's certificate.
std::string thumbprintOf(const platform::CodeSigner& signer);

struct PublisherCheck {
    platform::CodeSigner running;  // this program's signer
    PublisherMatch match = PublisherMatch::SubjectAndIssuer;
    // The system's judgement of a file's signature (tests give their own).
    std::function<Result<std::optional<platform::CodeSigner>>(const std::filesystem::path&)> verify =
        platform::verifiedCodeSigner;
};

// The check for the program at `program`: nothing when it is unsigned (and
// says so on the error stream, once per call).
Result<std::optional<PublisherCheck>> publisherCheckFor(const std::filesystem::path& program);

// Whether `installer` is signed by the running program's publisher; fails
// with "the new installer is not signed by this program's publisher: <what
// came>; nothing was installed".
Result<void> checkInstallerPublisher(const std::filesystem::path& installer, const PublisherCheck& check);

}  // namespace solvane
