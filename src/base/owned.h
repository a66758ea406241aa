// One owner's hold on something the system hands out and must be given back:
// a descriptor, a HANDLE, a mapping, a stream, a reference or text a library
// allocated. Closed when the owner goes, moved with
// it, never copied. The system's own type and closing call are given by the
// code that opens it, so this header knows no system:
//
//     using Descriptor = Owned<int, -1, closeDescriptor>;
//
// Threading: as the value it holds; one owner at a time.
#pragma once

#include <type_traits>
#include <utility>

namespace solvane {

template <typename Value, Value None, auto Close>
class Owned {
public:
    Owned() = default;
    explicit Owned(Value value) : value_(value) {}
    Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, None)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, None));
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Value get() const { return value_; }
    explicit operator bool() const { return value_ != None; }
    // A held pointer's members.
    Value operator->() const requires std::is_pointer_v<Value> { return value_; }

    // Closes what is held (if anything) and holds `value` instead.
    void reset(Value value = None) {
        if (value_ != None) Close(value_);
        value_ = value;
    }
    // Gives up the hold without closing.
    Value release() { return std::exchange(value_, None); }
    // For an out parameter of the system's: closes what is held and gives
    // the place where the system writes what it hands out.
    Value* put() {
        reset();
        return &value_;
    }

private:
    Value value_ = None;
};

}  // namespace solvane
