#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace VantorelleRemote {

// The password login of the page: with a password set, a request is served only with the
// cookie of a session that a login made. The password is compared in constant time and never
// logged or sent. Any thread.
class Sessions {
public:
    static constexpr size_t MAX_SESSIONS = 64; // the oldest goes first
    static constexpr const char* COOKIE = "vantorelle_session";

    // Reads the password: the first line of the file, without its line end. False when the
    // file cannot be read or the line is empty.
    [[nodiscard]] bool load(const std::string& passwordFile);
    bool enabled() const { return !password_.empty(); }

    // True when a password is set and `password` is it.
    bool matches(const std::string& password) const;
    // A new session token when `password` is right; empty otherwise.
    std::string login(const std::string& password);
    void logout(const std::string& cookieHeader);
    // True when no password is set or the Cookie header carries a live session.
    bool allowed(const std::string& cookieHeader);

    // The Set-Cookie value for a token (HttpOnly, SameSite=Strict, path /); an empty token
    // clears the cookie.
    static std::string cookie(const std::string& token);

private:
    static std::string tokenOf(const std::string& cookieHeader);

    std::string password_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> sessions_;
};

} // namespace VantorelleRemote
