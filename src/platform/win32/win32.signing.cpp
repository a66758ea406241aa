// The Windows half of platform/code_signing.h: the signer of a file read by
// CryptQueryObject, and the system's verdict by WinVerifyTrust.
#include "platform/code_signing.h"

#include <windows.h>
// (after windows.h)
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "platform/win32/win32.backend.h"

namespace solvane::platform {
namespace {

// Copies the bytes out, so the result stays valid after the certificate they came from is freed.
std::vector<std::uint8_t> bytesOf(const BYTE* data, DWORD size) {
    return {data, data + size};
}

// Asks twice: the first call only measures, the second writes. The size counts the closing null,
// which is dropped again: "CN=A" measures 5 and comes back as 4 characters.
std::string nameText(CERT_NAME_BLOB* name) {
    const DWORD flags = CERT_X500_NAME_STR;
    const DWORD size = CertNameToStrW(X509_ASN_ENCODING, name, flags, nullptr, 0);
    std::wstring text(size, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, name, flags, text.data(), size);
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return win32::narrow(text);
}

// Everything is copied, so the caller may free the certificate, or the state that holds it, right
// after. The names are kept both as readable text and as their encoded bytes.
CodeSigner signerOf(PCCERT_CONTEXT certificate) {
    CERT_INFO* info = certificate->pCertInfo;
    return {.subject = nameText(&info->Subject),
            .issuer = nameText(&info->Issuer),
            .subjectName = bytesOf(info->Subject.pbData, info->Subject.cbData),
            .issuerName = bytesOf(info->Issuer.pbData, info->Issuer.cbData),
            .certificate = bytesOf(certificate->pbCertEncoded, certificate->cbCertEncoded)};
}

// With flags of 0, a certificate still held from the store keeps its memory valid after this
// close.
void closeStore(HCERTSTORE store) {
    CertCloseStore(store, 0);
}
void closeMessage(HCRYPTMSG message) {
    CryptMsgClose(message);
}
void freeCertificate(PCCERT_CONTEXT certificate) {
    CertFreeCertificateContext(certificate);
}
using OwnedStore = Owned<HCERTSTORE, nullptr, closeStore>;
using OwnedMessage = Owned<HCRYPTMSG, nullptr, closeMessage>;
using OwnedCertificate = Owned<PCCERT_CONTEXT, nullptr, freeCertificate>;

// What a refusal of WinVerifyTrust means, in words for the update's error.
std::string trustRefusal(LONG status) {
    // The status arrives as a LONG while the constants are HRESULTs; the cast lets them be
    // compared. A code without words of its own gets the system's text.
    switch (static_cast<HRESULT>(status)) {
        case TRUST_E_BAD_DIGEST:
            return "it was changed after it was signed";
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
            return "its certificate does not chain to a root this system trusts";
        case CERT_E_EXPIRED:
            return "its certificate has expired and the signature has no timestamp";
        case CERT_E_REVOKED:
            return "its certificate has been revoked";
        case TRUST_E_EXPLICIT_DISTRUST:
            return "its certificate is marked as untrusted on this system";
        case CERT_E_WRONG_USAGE:
            return "its certificate is not one for signing code";
        default:
            return win32::errorText(static_cast<DWORD>(status));
    }
}

}  // namespace

// Reads who signed without checking the signature against the file; verifiedCodeSigner does that.
// An empty optional means no embedded signature, an error that reading failed.
Result<std::optional<CodeSigner>> readCodeSigner(const std::filesystem::path& file) {
    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &message,
                          nullptr)) {
        // Read at once, before another call can replace it.
        const DWORD error = GetLastError();
        if (static_cast<HRESULT>(error) == CRYPT_E_NO_MATCH) return std::optional<CodeSigner>();  // none embedded
        return fail(win32::errorText(error));
    }
    // Held from here on, so each return below releases both.
    const OwnedStore heldStore(store);
    const OwnedMessage heldMessage(message);
    DWORD size = 0;
    // Index 0 is the first signer. The first call gives the size, the second fills the buffer.
    if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size))
        return fail(win32::errorText(GetLastError()));
    std::vector<std::uint8_t> signerInfo(size);
    if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, signerInfo.data(), &size))
        return fail(win32::errorText(GetLastError()));
    // The buffer holds a CERT_INFO with the signer's issuer and serial number, by which the store
    // is searched. Its pointers lead into the same buffer, so signerInfo must outlive this call.
    const OwnedCertificate certificate(CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                                  CERT_FIND_SUBJECT_CERT, signerInfo.data(), nullptr));
    if (!certificate) return fail("its signer's certificate is not in its signature");
    return std::optional(signerOf(certificate.get()));
}

Result<std::optional<CodeSigner>> verifiedCodeSigner(const std::filesystem::path& file) {
    // Kept in a variable because fileInfo only points at its text, which both WinVerifyTrust calls
    // need.
    const std::wstring path = file.wstring();
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is not asked of the network: the package has already passed
    // the update key's signature, and an offline check must not fail it.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    // Keeps the verification's state open in hWVTStateData, so the signer can be taken from it
    // below; it lasts until the closing call.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window says that no user is there to ask.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    std::optional<CodeSigner> signer;
    if (status == ERROR_SUCCESS) {
        // The signer of the very signature the system verified.
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signature = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* certificate = signature ? WTHelperGetProvCertFromChain(signature, 0) : nullptr;
        // Copied before the state is closed, since the certificate belongs to it.
        if (certificate && certificate->pCert) signer = signerOf(certificate->pCert);
    }
    // Closed after a refusal too, or the state would leak. The verdict stays in status; this
    // call's result is not used.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Must come before the general failure test: an unsigned file is an empty answer, not an
    // error.
    if (static_cast<HRESULT>(status) == TRUST_E_NOSIGNATURE) return std::optional<CodeSigner>();
    if (status != ERROR_SUCCESS) return fail(trustRefusal(status));
    // An empty optional would read as unsigned, so a verified file without a signer is an error.
    if (!signer) return fail("the system verified its signature but named no signer");
    return signer;
}

}  // namespace solvane::platform
