#include "common/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "common/hex.h"

namespace vantrel {

struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};
};

namespace {

// A context that cannot be made or started means OpenSSL itself is unusable;
// no hash could be trusted, so the process stops rather than record one.
void start(EVP_MD_CTX* context) {
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) { start(context_->evp.get()); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::add(std::string_view bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1) std::abort();
    size_ += bytes.size();
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->evp.get(), digest, &length) != 1) std::abort();
    start(context_->evp.get());
    size_ = 0;
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == sha256_hex_length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace vantrel
