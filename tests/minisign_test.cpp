// Update signatures: the strict Base64 decoder and minisign verification,
// against signatures made by the minisign command.
#include <gtest/gtest.h>

#include "base/build_values.h"
#include "base/json.h"
#include "content/asset_bundle.h"
#include "test_support.h"
#include "updater/install/payload_identity.h"
#include "updater/verify/base64.h"
#include "updater/verify/minisign.h"

using namespace solvane;
using namespace solvane::testing;

namespace {

// Encodes bytes as padded Base64, so the tests can rebuild altered key and signature files. Whole
// groups of three bytes become four characters each, and a tail of one or two bytes is padded with
// "=" to four. Empty input gives an empty string.
std::string b64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Going through uint8_t keeps a byte above 0x7f from being sign-extended where char is
        // signed, which would overwrite the other bytes of the group.
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
    }
    if (i < bytes.size()) {
        // The tail is placed at the top of the 24 bits. For "Solvane" the last byte, 0x65, is left
        // over: 0x650000 >> 18 is 25, "Z", the next six bits are 16, "Q", and "==" completes it.
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A key pair and a package signed by the minisign command.
struct Signed {
    TempDir dir;
    std::vector<std::uint8_t> package;
    std::string pubkey;             // Base64 of the key file
    std::string prehashed, legacy;  // Base64 of the signature files

    // Needs the minisign command and a shell. Each instance generates its own key pair in its own
    // directory, so two instances never share a key, while their package bytes are the same.
    explicit Signed(const std::string& keyName = "key") {
        package.resize(300000);
        // A fixed pattern (3, 10, 17, ... modulo 256), so a signature from another instance
        // differs by key and not by content.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i * 7 + 3);
        writeFile(dir / "setup.exe", package);
        const auto run = [&](const std::string& cmd) {
            // The commands use relative file names, so each one first changes to the directory. A
            // failure is recorded with the command's output, but the constructor carries on.
            auto r = runCommand("cd " + dir.path().string() + " && " + cmd);
            EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
        };
        // -W makes a key without a password, so neither this command nor the signing ones stop to
        // ask for one.
        run("minisign -G -W -p " + keyName + ".pub -s " + keyName + ".key");
        run("minisign -S -s " + keyName + ".key -m setup.exe -x prehashed.sig -t 'timestamp:1\tfile:setup.exe'");
        // -l asks for the legacy signature, made over the package itself instead of its hash.
        run("minisign -S -l -s " + keyName + ".key -m setup.exe -x legacy.sig -t 'timestamp:1\tfile:setup.exe'");
        // The whole text file is encoded again, although its key line is Base64 already. A test
        // that wants the raw bytes has to decode twice.
        pubkey = b64(text(readFile(dir / (keyName + ".pub"))));
        prehashed = b64(text(readFile(dir / "prehashed.sig")));
        legacy = b64(text(readFile(dir / "legacy.sig")));
    }
};

// Gives an empty string when decoding fails, so it suits only input known to be valid.
std::string decoded(const std::string& base64) {
    auto bytes = base64Decode(base64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

TEST(Base64, StrictDecoderTexts) {
    EXPECT_EQ(text(*base64Decode("U29sdmFuZQ==")), "Solvane");
    EXPECT_EQ(text(*base64Decode("")), "");
    // The symbol number is the character code: 42 is "*", 61 is "=", 10 is a line feed. Nine
    // characters leave one over, whose six bits can't fill a byte. In "ZR==" the R is 17, binary
    // 010001, and its low four bits belong to no byte, so they must be zero; Q, 16, passes.
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"U29s*mFu", "Invalid symbol 42, offset 4."},
        {"U29sdmFuZQ", "Invalid padding"},
        {"U29sdmFuZQ=", "Invalid padding"},
        {"U29sdmFuZ", "Invalid input length: 9"},
        {"U29sdmFuZR==", "Invalid last symbol 82, offset 9."},
        {"U2=9", "Invalid symbol 61, offset 2."},
        {"U29sdmFu\n", "Invalid symbol 10, offset 8."},
    };
    for (const auto& [input, message] : bad) {
        auto r = base64Decode(input);
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_EQ(r.error(), message) << input;
    }
}

TEST(Minisign, SignaturesOfTheMinisignCommand) {
    Signed s;
    Signed other("other");
    // Only the line ends inside the decoded file change; the outer Base64 is then made anew.
    const std::string crlf = [&] {
        std::string t = decoded(s.prehashed), out;
        for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return b64(out);
    }();
    const std::string tamperedComment = [&] {
        std::string t = decoded(s.prehashed);
        // "timestamp:" is ten characters long, so this turns the 1 into a 2 and keeps the length.
        // The package still matches its own signature, so the refusal must come from the second
        // signature, which covers the trusted comment.
        t[t.find("timestamp:1") + 10] = '2';
        return b64(t);
    }();
    const std::string withTrailer = b64(decoded(s.prehashed) + "anything after the fourth line\n");
    auto changed = s.package;
    changed[12345] ^= 1;

    struct Case {
        const char* name;
        // Points at s.package or changed, which both have to outlive the cases.
        const std::vector<std::uint8_t>* data;
        std::string signature;
        std::string pubkey;
        std::string error;  // empty: verifies
    };
    // A wrong key has its own message, apart from a signature that doesn't match. When the decoded
    // text isn't UTF-8, the message quotes the signature as it was passed in, still encoded.
    const std::vector<Case> cases = {
        {"prehashed (ED)", &s.package, s.prehashed, s.pubkey, ""},
        {"legacy (Ed)", &s.package, s.legacy, s.pubkey, ""},
        {"CR LF line ends", &s.package, crlf, s.pubkey, ""},
        {"text after line four", &s.package, withTrailer, s.pubkey, ""},
        {"another key", &s.package, other.prehashed, s.pubkey,
         "The signature was created with a different key than the one provided"},
        {"one byte changed", &changed, s.prehashed, s.pubkey, "The signature verification failed"},
        {"one byte changed, legacy", &changed, s.legacy, s.pubkey, "The signature verification failed"},
        {"trusted comment changed", &s.package, tamperedComment, s.pubkey, "The signature verification failed"},
        {"signature not Base64", &s.package, "bm90IGJhc2U2NA*", s.pubkey, "Invalid symbol 42, offset 14."},
        {"three lines", &s.package, b64("untrusted comment: x\nRWQ=\ntrusted comment: t\n"), s.pubkey,
         "Invalid encoding in minisign data"},
        {"signature not UTF-8", &s.package, b64("\xff\xfe"), s.pubkey,
         "The signature " + b64("\xff\xfe") +
             " could not be decoded, please check if it is a valid base64 string. The signature must be the "
             "contents of the `.sig` file generated by " +
             std::string(kSignatureTool) + ", as a string."},
    };
    // In memory, and from a file.
    const TempDir dir;
    for (const auto& c : cases) {
        const auto file = dir / "package";
        writeFile(file, *c.data);
        // Both entry points must agree, down to the error text. The file is rewritten for each
        // case, so it holds the same bytes as the memory block.
        for (auto r :
             {verifyMinisign(*c.data, c.signature, c.pubkey), verifyMinisignFile(file, c.signature, c.pubkey)}) {
            if (c.error.empty()) {
                EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
            } else {
                ASSERT_FALSE(r.ok()) << c.name;
                EXPECT_EQ(r.error(), c.error) << c.name;
            }
        }
    }
    EXPECT_EQ(verifyMinisignFile(dir / "missing", s.prehashed, s.pubkey).error(),
              "cannot read " + (dir / "missing").string());
}

// The fields of the release tool's trusted comments, and the identity a
// package must then carry: a signature that names the key a release moves
// the clients to makes that key the one the package must trust.
TEST(Minisign, TrustedCommentFieldsAndTheKeyAReleaseMovesTo) {
    Signed s;
    auto r = runCommand("cd " + s.dir.path().string() +
                        " && minisign -S -s key.key -m setup.exe -x rotating.sig "
                        "-t 'timestamp:1\tfile:setup.exe\tnext-key:TkVXIEtFWQ=='");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string rotating = b64(text(readFile(s.dir / "rotating.sig")));
    struct Case {
        const char* name;
        // A reference, so the strings of s and rotating must live as long as the table.
        const std::string& signature;
        const char* field;
        std::optional<std::string> value;
    };
    // The name has to match in full, so "fil" doesn't find "file". The value comes back unaltered,
    // with its "=" padding, and a text without a trusted comment gives no value instead of an
    // error.
    const Case cases[] = {
        {"the file", s.prehashed, "file", "setup.exe"},
        {"the time", s.prehashed, "timestamp", "1"},
        {"no next key", s.prehashed, "next-key", std::nullopt},
        {"a field name's beginning only", s.prehashed, "fil", std::nullopt},
        {"the next key", rotating, "next-key", "TkVXIEtFWQ=="},
        {"the file beside it", rotating, "file", "setup.exe"},
        {"a text that is no signature", s.pubkey, "file", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(trustedCommentField(c.signature, c.field), c.value) << c.name;

    const ProgramIdentity own = thisProgramsIdentity();
    // Without a next key the expected key stays this program's own. With one, only the key
    // changes; service, version and kind marker are still compared with this program's.
    const ProgramIdentity same = expectedIdentity(trustedCommentField(s.prehashed, "next-key"));
    const ProgramIdentity moved = expectedIdentity(trustedCommentField(rotating, "next-key"));
    EXPECT_EQ(same.pubkey, own.pubkey);
    EXPECT_EQ(moved.pubkey, "TkVXIEtFWQ==");
    for (const ProgramIdentity& expected : {same, moved}) {
        EXPECT_EQ(expected.service, own.service);
        EXPECT_EQ(expected.version, own.version);
        EXPECT_EQ(expected.kindMarker, own.kindMarker);
    }
}

TEST(Minisign, KeyAndSignatureForms) {
    Signed s;
    // The product's key form: 114 bytes, a 56-character comment, 152 Base64 characters.
    EXPECT_EQ(std::string(buildValues().updaterPubkey).size(), 152u);
    EXPECT_TRUE(decodePublicKey(buildValues().updaterPubkey).ok());
    // The key line is well-formed Base64 but holds just two bytes, too few for a key. The next
    // check leaves the line out altogether.
    EXPECT_EQ(decodePublicKey(b64("comment\nRWQ=\n")).error(), "Invalid encoding in minisign data");
    EXPECT_EQ(decodePublicKey(b64("comment\n")).error(), "Invalid encoding in minisign data");
    // Tag "Xd" instead of "Ed".
    const std::string pubText = decoded(s.pubkey);
    // The key line holds 42 bytes: a two-byte tag, an eight-byte key id and a 32-byte key. That
    // makes 42 / 3 * 4 = 56 characters, without padding.
    const std::string line2 = pubText.substr(pubText.find('\n') + 1, 56);
    std::string raw = decoded(line2);
    raw[0] = 'X';
    EXPECT_EQ(decodePublicKey(b64("comment\n" + b64(raw) + "\n")).error(),
              "This signature algorithm is not supported by this implementation");
    // Signature tag "Ex".
    std::string sigText = decoded(s.prehashed);
    // l1 is the start of the second line and l2 its line feed, so the replacement leaves the
    // comments and the last line as they were.
    const auto l1 = sigText.find('\n') + 1;
    const auto l2 = sigText.find('\n', l1);
    std::string sigRaw = decoded(sigText.substr(l1, l2 - l1));
    sigRaw[1] = 'x';
    sigText.replace(l1, l2 - l1, b64(sigRaw));
    // The tag is judged before the signature, hence this message and not a failed verification.
    EXPECT_EQ(verifyMinisign(s.package, b64(sigText), s.pubkey).error(),
              "This signature algorithm is not supported by this implementation");
}

// Ties three things together: the installer in the bundle, the signature in its manifest and the
// compiled-in key. Replacing one without the others fails here, and the trusted comment below is
// compared as exact text.
TEST(Minisign, TheBundledInstallerVerifiesAgainstTheCompiledInKey) {
    const auto installer = compiledAssetBundle().get("/downloads/Zeduvuv_1.0.22_x64-setup.exe");
    const auto manifest = Json::parse(compiledAssetBundle().get("/downloads/latest.json")->text());
    const std::string signature = manifest["platforms"]["windows-x86_64"]["signature"];
    ASSERT_TRUE(installer);
    const auto r = verifyMinisign(installer->span(), signature, buildValues().updaterPubkey);
    EXPECT_TRUE(r.ok()) << r.error();
    auto sig = decodeSignature(signature);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->algorithm[1], 'D');  // prehashed
    EXPECT_EQ(sig->trustedComment, "timestamp:1787615010\tfile:Zeduvuv_1.0.22_x64-setup.exe");
}
