// The development client with one more command group, `e2e`, that the
// end-to-end tests use to make replies and channel messages of chosen kinds
// and sizes, and to make a version that fails: `crash` ends the process with
// a segmentation fault, `quit` ends it with status 0 on its own (as a version
// that calls exit would), `freeze` stops its main loop for good (it is
// answered on the main thread, which it never gives back), and a start
// whose SOLVANE_E2E_CRASH_AT_START names
// this build's version crashes before its window exists (one whose
// SOLVANE_E2E_EXIT_AT_START names it ends there with status 0, one whose
// SOLVANE_E2E_HANG_AT_START names it never goes on). Built (as the
// development versions this one and the next) only in the development tree;
// the product has no such group.
#include <brotli/encode.h>
#include <sodium.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/client.h"
#include "base/build_values.h"
#include "bridge/channel.h"
#include "bridge/command_group.h"
#include "bridge/permission_vocabulary.h"
#include "bridge/permissions.h"
#include "content/asset_bundle.h"
#include "content/brotli_stream.h"
#include "large_entry.h"

using namespace solvane;

namespace {

// The bytes seed, seed + 1, ... (modulo 256) of the given length.
ByteBuffer countingBytes(std::uint32_t length, std::uint32_t seed = 0) {
    ByteBuffer bytes;
    bytes.resizeUninitialized(length);
    for (std::uint32_t i = 0; i < length; ++i) bytes.data()[i] = static_cast<std::uint8_t>(i + seed);
    return bytes;
}

// Two large entries for the streamed-reply tests, with the same 64 MiB:
// /e2e/large.bin compressed (decoded as it is read) and /e2e/large-stored.bin
// kept stored (handed out as it is), served from a bundle that holds the
// compiled-in entries and them.
const std::vector<std::uint8_t>& largeEntry() {
    static const std::vector<std::uint8_t> bytes = largeEntryBytes();
    return bytes;
}

const AssetBundle& bundleWithLargeEntry() {
    static const OwnedAssetBundle owned = [] {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
        for (const auto& e : compiledAssetBundle().entries())
            files.emplace_back(std::string(e.key), std::vector<std::uint8_t>(e.data.begin(), e.data.end()));
        const auto& large = largeEntry();
        std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(large.size()));
        std::size_t size = stream.size();
        if (!BrotliEncoderCompress(0, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, large.size(), large.data(), &size,
                                   stream.data()))
            throw std::runtime_error("cannot compress the large entry");
        stream.resize(size);
        files.emplace_back("/e2e/large.bin", std::move(stream));
        files.emplace_back("/e2e/large-stored.bin", storedBrotliStream(large));
        return OwnedAssetBundle(std::move(files));
    }();
    return owned.bundle();
}

CommandGroup e2eGroup() {
    CommandGroup group("e2e");
    group.on("bytes", [](Invocation&, const CommandArgs& args) -> HandlerResult {
        return countingBytes(TRY(args.required<std::uint32_t>("length")));
    });
    // A JSON string whose text has the given length.
    group.on("json", [](Invocation&, const CommandArgs& args) -> HandlerResult {
        const std::uint32_t length = TRY(args.required<std::uint32_t>("length"));
        return Json::array({std::string(length > 6 ? length - 6 : 0, 'j')});
    });
    // One message per entry of `json` (a JSON string of exactly n bytes of
    // text, of the letter `fill`, "j" by default), then one per entry of
    // `bytes` (counting from `seed`). Sent from a worker, so that many
    // channels send at once.
    group.onWorker("channel", [](Invocation& inv, const CommandArgs& args) -> HandlerResult {
        const CallbackId id = TRY(args.channel("onMessage"));
        const auto json = TRY(args.required<std::vector<std::uint32_t>>("json"));
        const auto bytes = TRY(args.required<std::vector<std::uint32_t>>("bytes"));
        const std::string fill = TRY(args.optional<std::string>("fill")).value_or("j");
        const std::uint32_t seed = TRY(args.optional<std::uint32_t>("seed")).value_or(0);
        if (fill.size() != 1 || !std::isalnum(static_cast<unsigned char>(fill[0])))
            return args.invalid("fill", "one letter or digit");
        {
            Channel channel(id, inv.webview, *inv.channelData);
            for (std::uint32_t n : json)
                (void)channel.send(ChannelPayload(JsonText{"\"" + std::string(n - 2, fill[0]) + "\""}));
            for (std::uint32_t n : bytes) (void)channel.send(ChannelPayload(countingBytes(n, seed)));
        }  // the end message goes here
        return nullptr;
    });
    // The large entry's size and SHA-256 (hex), for the page to compare.
    group.on("large", [](Invocation&, const CommandArgs&) -> HandlerResult {
        const auto& large = largeEntry();
        std::uint8_t digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, large.data(), large.size());
        std::string hex;
        char two[3];
        for (std::uint8_t b : digest) {
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        return Json{{"size", large.size()}, {"sha256", hex}};
    });
    group.on("crash", [](Invocation&, const CommandArgs&) -> HandlerResult {
        std::signal(SIGSEGV, SIG_DFL);  // not the handler that guards reads of request bodies
        std::raise(SIGSEGV);
        return nullptr;
    });
    group.on("quit", [](Invocation&, const CommandArgs&) -> HandlerResult {
        std::fflush(nullptr);
        std::_Exit(0);
    });
    group.on("freeze", [](Invocation&, const CommandArgs&) -> HandlerResult {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    return group;
}

}  // namespace

int main(int argc, char** argv) {
    runClient(argc, argv,
              ClientExtras{
                  .adjustContext =
                      [](AppContext& context) {
                          if (const char* crash = std::getenv("SOLVANE_E2E_CRASH_AT_START");
                              crash && buildValues().version == crash)
                              std::raise(SIGSEGV);
                          if (const char* exits = std::getenv("SOLVANE_E2E_EXIT_AT_START");
                              exits && buildValues().version == exits)
                              std::_Exit(0);
                          if (const char* hangs = std::getenv("SOLVANE_E2E_HANG_AT_START");
                              hangs && buildValues().version == hangs)
                              for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                          context.assets = &bundleWithLargeEntry();
                          auto vocabulary = permissionVocabulary();
                          vocabulary.push_back({"e2e",
                                                "e2e",
                                                {"bytes", "json", "channel", "large", "crash", "quit", "freeze"},
                                                {"allow-bytes", "allow-json", "allow-channel", "allow-large",
                                                 "allow-crash", "allow-quit", "allow-freeze"}});
                          PermissionGrant grant = productGrant(serviceOrigin());
                          grant.permissions.push_back("e2e:default");
                          auto tables = resolvePermissions(grant, vocabulary);
                          if (!tables) throw std::runtime_error(tables.error());
                          context.permissions = std::make_shared<const PermissionTables>(std::move(*tables));
                      },
                  .extraGroups = [] { return std::vector<CommandGroup>{e2eGroup()}; },
              });
}
