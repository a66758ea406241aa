// libFuzzer target: Base64, minisign public-key and signature texts, and
// verification with them.
#include <fuzzer/FuzzedDataProvider.h>

#include "updater/verify/base64.h"
#include "updater/verify/minisign.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string key = in.ConsumeRandomLengthString(512);
    const std::string signature = in.ConsumeRandomLengthString(1024);
    const auto message = in.ConsumeRemainingBytes<std::uint8_t>();
    (void)base64Decode(key);
    (void)decodePublicKey(key);
    (void)decodeSignature(signature);
    if (verifyMinisign(message, signature, key)) __builtin_trap();  // nobody here holds a secret key
    return 0;
}
