// A growable byte buffer on the C heap. Unlike std::vector it does not zero
// what it grows into and grows with realloc, which moves large blocks without
// copying them; `release` hands the block to code that frees it with free()
// (the web view takes reply bodies that way, without a copy).
//
// Not thread-safe; owned by one task at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane {

// The unsigned little-endian number of `size` bytes (at most 8) at `at` in
// `bytes`; the caller has checked that they are there.
inline std::uint64_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[at + i];
    return value;
}

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }
    ByteBuffer(std::string_view text) { append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
    ByteBuffer(const std::vector<std::uint8_t>& bytes) : ByteBuffer(std::span<const std::uint8_t>(bytes)) {}
    ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.span()) {}
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::vector<std::uint8_t> toVector() const { return {data_, data_ + size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
        if (!grown) throw std::bad_alloc();
        data_ = grown;
        capacity_ = capacity;
    }
    // Empties the buffer and keeps its block.
    void clear() { size_ = 0; }
    // New bytes are left uninitialised.
    void resizeUninitialized(std::size_t size) {
        reserve(size);
        size_ = size;
    }
    void append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    // Gives up the block; the caller frees it with std::free.
    std::uint8_t* release() {
        size_ = capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }
    friend bool operator==(const ByteBuffer& a, const std::vector<std::uint8_t>& b) {
        return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace solvane
