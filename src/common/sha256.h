// The SHA-256 of bytes that arrive in pieces, through OpenSSL's EVP, which
// uses the processor's SHA instructions where it has them. One object per
// stream; not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel {

// Lower-case hex digits of a SHA-256: 64 characters.
inline constexpr std::size_t sha256_hex_length = 64;

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void add(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    // The digest of everything added, as lower-case hex; the object then
    // starts over.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    std::uint64_t size_ = 0;
};

// True for 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace vantrel
