/*
 * Keeps the page's password, read once from a file by load, and a table of at most MAX_SESSIONS
 * random tokens, each with the time it was made. login checks the password with matches and adds a
 * token; allowed and logout find the token in a Cookie header with tokenOf and then look it up or
 * erase it. The mutex guards the table, and only load writes the password.
 */
#include "remote/Sessions.h"

#include <fstream>
#include <random>

namespace VantorelleRemote {

bool Sessions::load(const std::string& passwordFile) {
    std::ifstream in(passwordFile);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return false;
    }
    // getline has already dropped the \n, so this strips the \r of a file with Windows line ends:
    // "secret\r\n" gives "secret".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    password_ = line;
    return !password_.empty();
}

bool Sessions::matches(const std::string& password) const {
    // Constant time over the longer of the two, so the time tells nothing of the password.
    const size_t n = std::max(password.size(), password_.size());
    // A difference in length alone makes diff non-zero, and the shorter side is padded with zero
    // bytes, so "ab" against "abc" still walks three bytes and fails.
    unsigned diff = password.size() == password_.size() ? 0U : 1U;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < password.size() ? password[i] : 0;
        const unsigned char b = i < password_.size() ? password_[i] : 0;
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0 && !password_.empty();
}

std::string Sessions::login(const std::string& password) {
    if (!matches(password)) {
        return "";
    }
    std::random_device random;
    static const char HEX[] = "0123456789abcdef";
    std::string token;
    // Eight 32-bit draws, each written as eight hex digits starting with the low nibble, give a
    // 64-character token.
    for (int i = 0; i < 8; ++i) {
        const uint32_t word = random();
        for (int k = 0; k < 8; ++k) {
            token += HEX[(word >> (4 * k)) & 0xF];
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // At the limit, a linear scan finds the session with the earliest start time and erases it, so
    // a new login always gets a place.
    if (sessions_.size() >= MAX_SESSIONS) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            oldest = it->second < oldest->second ? it : oldest;
        }
        sessions_.erase(oldest);
    }
    sessions_[token] = std::chrono::steady_clock::now();
    return token;
}

void Sessions::logout(const std::string& cookieHeader) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(tokenOf(cookieHeader));
}

bool Sessions::allowed(const std::string& cookieHeader) {
    // With no password set every request passes, while matches, and so login, never succeed.
    if (password_.empty()) {
        return true;
    }
    const std::string token = tokenOf(cookieHeader);
    const std::lock_guard<std::mutex> lock(mutex_);
    return !token.empty() && sessions_.count(token) != 0;
}

std::string Sessions::cookie(const std::string& token) {
    return std::string(COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
           (token.empty() ? "; Max-Age=0" : "");
}

std::string Sessions::tokenOf(const std::string& header) {
    const std::string name = std::string(COOKIE) + "=";
    size_t at = 0;
    while ((at = header.find(name, at)) != std::string::npos) {
        // The name counts only at the start of the header or after a space or semicolon, so
        // "xvantorelle_session=1" is skipped, and "a=1; vantorelle_session=abc" gives "abc".
        if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') {
            const size_t begin = at + name.size();
            const size_t end = header.find(';', begin);
            return header.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        }
        at += name.size();
    }
    return "";
}

} // namespace VantorelleRemote
