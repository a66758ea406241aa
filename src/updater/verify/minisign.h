// Verification of minisign signatures (the update signatures): the public key
// of the settings, the signature text of the manifest, Ed25519 over the bytes
// (tag "Ed") or over their BLAKE2b-512 digest (tag "ED"), and the global
// signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "base/result.h"

namespace solvane {

struct PublicKeyFile {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};
};

struct SignatureFile {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment;  // without "trusted comment: "
    std::array<std::uint8_t, 64> globalSignature{};
};

// The name the signature-text error gives for the tool that makes .sig files.
inline constexpr std::string_view kSignatureTool = "the Solvane release tool (tools/release.py)";

// `pubkey`: Base64 of the two-line key file.
Result<PublicKeyFile> decodePublicKey(std::string_view base64Text);
// The manifest's `signature`: Base64 of the four-line signature file.
Result<SignatureFile> decodeSignature(std::string_view base64Text);

// The value of the field `name` in a signature's trusted comment, which the
// release tool writes as tab-separated "<name>:<value>" fields
// ("timestamp:…", "file:<the file signed>", and in a release that moves the
// clients to a new update key "next-key:<Base64 of its .pub file>"); nothing
// when the signature cannot be read or has no such field. The comment is
// covered by the signature: its fields are the signer's only once the
// signature has been verified.
std::optional<std::string> trustedCommentField(std::string_view base64Signature, std::string_view name);

// A verification fed as the bytes arrive: for a prehashed signature the
// digest grows chunk by chunk, so that only the final checks remain when the
// last byte is in; the legacy form signs the bytes themselves and is checked
// over all of them at the end.
class MinisignVerifier {
public:
    // Decodes the key and the signature ("... different key ..." when they
    // do not belong together).
    static Result<MinisignVerifier> create(std::string_view signatureBase64, std::string_view pubkeyBase64);

    void update(std::span<const std::uint8_t> chunk);
    // Whether `finish` reads the bytes again (the legacy form).
    bool needsContent() const { return !prehashed_; }
    // `all` is every byte given to `update`, in order (read only when
    // `needsContent`; may be empty otherwise).
    Result<void> finish(std::span<const std::uint8_t> all);
    // The same when those bytes are the file `file` (mapped only when needed).
    Result<void> finish(const std::filesystem::path& file);

private:
    MinisignVerifier() = default;
    PublicKeyFile key_;
    SignatureFile signature_;
    bool prehashed_ = false;
    crypto_generichash_state hashState_{};
};

// Verifies `data` against the signature text and the key text.
Result<void> verifyMinisign(std::span<const std::uint8_t> data, std::string_view signatureBase64,
                            std::string_view pubkeyBase64);
// The same for a file on disk ("cannot read <file>" when it cannot be read).
Result<void> verifyMinisignFile(const std::filesystem::path& file, std::string_view signatureBase64,
                                std::string_view pubkeyBase64);

}  // namespace solvane
