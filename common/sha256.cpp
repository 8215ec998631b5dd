/*
 * Computes SHA-256 through OpenSSL's EVP interface, with the EVP context behind a forward-declared
 * Context so that the header needs no OpenSSL types. failed_ is sticky: a failed allocation, init
 * or update, or a finished digest, turns every later update into a no-op and every later finish
 * into an ENOMEM error.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cerrno>

namespace zor {

struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    // EVP_MD_CTX_new may return null; the constructor checks for that before the init.
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    failed_ = !context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // context_ is null in a moved-from Sha256, hence the check; an empty update skips the library
    // call.
    if (failed_ || !context_ || size == 0) return;
    if (EVP_DigestUpdate(context_->ctx.get(), data, size) != 1) failed_ = true;
}

void Sha256::update(std::string_view bytes) {
    update(bytes.data(), bytes.size());
}

std::expected<Sha256Digest, OsError> Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (failed_ || !context_ ||
        EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &size) != 1 ||
        size != digest.size()) {
        failed_ = true;
        return std::unexpected(OsError(ENOMEM));
    }
    failed_ = true;  // a finished context cannot be fed again
    return digest;
}

std::expected<Sha256Digest, OsError> sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        // High nibble first: byte 0xba gives "ba".
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

}  // namespace zor
