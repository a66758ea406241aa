// What platform/files.h does the same way on every system; each backend's
// files (linux.files.cpp, win32.files.cpp) holds the rest.
#include "platform/files.h"

#include <utility>

namespace solvane::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::move(other.mapping_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::move(other.mapping_);
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

}  // namespace solvane::platform
