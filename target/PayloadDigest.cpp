/*
 * Computes a SHA-256 through OpenSSL's EVP interface: start creates the context once and
 * initialises it, update feeds bytes and finishHex finalises and writes hex. running_ carries a
 * failure forward, so a failed start or update makes finishHex return empty.
 */
#include "target/PayloadDigest.h"

#include <openssl/evp.h>

namespace VantorelleTarget {

void PayloadDigest::Free::operator()(evp_md_ctx_st* c) const {
    EVP_MD_CTX_free(c);
}

PayloadDigest::PayloadDigest() = default;

PayloadDigest::~PayloadDigest() = default;

bool PayloadDigest::start() {
    if (!context_) {
        context_.reset(EVP_MD_CTX_new());
    }
    // Init resets a context that still holds an unfinished digest.
    running_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    return running_;
}

bool PayloadDigest::update(NUVEL::BufferCS_const bytes) {
    // Empty input skips libcrypto and leaves the state unchanged.
    if (running_ && bytes.size != 0) {
        running_ = EVP_DigestUpdate(context_.get(), bytes.data, bytes.size) == 1;
    }
    return running_;
}

std::string PayloadDigest::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = running_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1;
    // Cleared even on failure, so update after finishHex fails until start runs again.
    running_ = false;
    if (!ok) {
        return {};
    }
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0xF];
    }
    return text;
}

} // namespace VantorelleTarget
