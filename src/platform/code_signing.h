// Authenticode signatures of Windows programs and installers, read and
// verified by the system (win32.signing.cpp). On Linux no file carries one
// that the system reads: both functions answer "not signed"
// (linux.files.cpp), and an update is never judged by them there.
//
// Threading: both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace solvane::platform {

// The certificate that signed a file.
struct CodeSigner {
    std::string subject;  // its subject and issuer as the system writes names ("CN=…, O=…"), for messages
    std::string issuer;
    std::vector<std::uint8_t> subjectName;  // the same names, DER-encoded (compared byte for byte)
    std::vector<std::uint8_t> issuerName;
    std::vector<std::uint8_t> certificate;  // the certificate, DER-encoded
};

// The signer of `file`'s Authenticode signature as the file states it,
// without asking whether the system trusts it (this program's own); nothing
// when the file carries none.
Result<std::optional<CodeSigner>> readCodeSigner(const std::filesystem::path& file);

// `file`'s signature as the system judges it (WinVerifyTrust: the content is
// the one signed, and the certificate chains to a trusted root and was valid
// when it signed, at its timestamp or now), and its signer; nothing when the
// file carries none; fails with why the system refuses it.
Result<std::optional<CodeSigner>> verifiedCodeSigner(const std::filesystem::path& file);

}  // namespace solvane::platform
