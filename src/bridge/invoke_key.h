// The per-run invoke key: 20 Z85 characters from 16 bytes of the operating
// system's cryptographic random source. It guards the bridge, so it lives in
// memory only: `InvokeKey` cannot be streamed or formatted, and its storage is
// wiped when it goes away.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace solvane {

// Z85 (ZeroMQ RFC 32) of a byte string whose length is a multiple of 4.
std::string z85Encode(std::span<const std::uint8_t> bytes);

class InvokeKey {
public:
    static constexpr std::size_t kLength = 20;

    explicit InvokeKey(std::string_view text);
    InvokeKey(const InvokeKey&) = default;
    InvokeKey& operator=(const InvokeKey&) = default;
    ~InvokeKey();

    // Byte-for-byte comparison in constant time.
    bool matches(std::string_view presented) const;
    // Only for filling the sender script; never log what this returns.
    std::string_view reveal() const { return {chars_.data(), chars_.size()}; }

private:
    std::array<char, kLength> chars_{};
};

// Draws 16 bytes from the operating system and encodes them.
InvokeKey generateInvokeKey();

}  // namespace solvane
