/*
 * Computes SHA-256 through an OpenSSL EVP context, fed in any number of pieces, and renders the
 * digest as lower-case hexadecimal, high nibble first; sha256_hex hashes one buffer in a single
 * step.
 */
#pragma once
// Incremental SHA-256 of what the device received, in lower-case hexadecimal.

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace zor::devsim {

class Sha256 {
  public:
    Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    }
    void update(const void* data, std::size_t size) {
        EVP_DigestUpdate(context_.get(), data, size);
    }
    // Finalizes the context, so this is the last call on an object; the 32 digest bytes give 64
    // characters.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < length; ++i) {
            out += kDigits[digest[i] >> 4];
            out += kDigits[digest[i] & 15];
        }
        return out;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

inline std::string sha256_hex(const void* data, std::size_t size) {
    Sha256 digest;
    digest.update(data, size);
    return digest.hex();
}

}  // namespace zor::devsim
