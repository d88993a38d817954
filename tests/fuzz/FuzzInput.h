// The fuzzer's bytes read front to back as little-endian fields. Past the end
// every field reads as zero, so any input decodes to a whole program and the
// seed files can be written by hand (tests/fuzz/make_corpus.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    size_t Remaining() const { return at_ < size_ ? size_ - at_ : 0; }

    uint8_t U8() { return static_cast<uint8_t>(Read(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Read(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Read(4)); }
    uint64_t U64() { return Read(8); }

    // Copies up to `length` bytes into `out`; the rest of `out` is zero-filled.
    void Bytes(void* out, size_t length) {
        if (length == 0) return;
        const size_t n = length < Remaining() ? length : Remaining();
        if (n) std::memcpy(out, data_ + at_, n);
        std::memset(static_cast<uint8_t*>(out) + n, 0, length - n);
        at_ += n;
    }

private:
    uint64_t Read(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i, ++at_)
            if (at_ < size_) v |= uint64_t{data_[at_]} << (8 * i);
        return v;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
