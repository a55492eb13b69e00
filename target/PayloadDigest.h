#pragma once

#include "foundation/Buffer.h"

#include <memory>
#include <string>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace VantorelleTarget {

// The SHA-256 of a stream's payload, computed by OpenSSL's libcrypto (EVP interface), which
// picks the CPU's SHA instructions where there are any. One owner; not thread-safe.
class PayloadDigest {
public:
    PayloadDigest();
    PayloadDigest(const PayloadDigest&) = delete;
    PayloadDigest& operator=(const PayloadDigest&) = delete;
    ~PayloadDigest();

    // Starts a new digest, dropping any unfinished one; false when libcrypto cannot (no
    // memory), and every later call then fails too.
    [[nodiscard]] bool start();
    // Feeds the next bytes; false when the digest was not started or libcrypto failed.
    bool update(NUVEL::BufferCS_const bytes);
    // The digest of every byte fed since start() as 64 lower-case hexadecimal digits, the
    // form sha256sum prints; empty when the digest failed at any step. Needs start() again.
    std::string finishHex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* c) const;
    };

    std::unique_ptr<evp_md_ctx_st, Free> context_;
    bool running_ = false; // started and nothing has failed since
};

} // namespace VantorelleTarget
