/*
 * Speaks the MPD text protocol for one client connection. receive() buffers bytes and hands each
 * complete line to line(), which handles idle and noidle, collects command lists and passes other
 * lines to run(). run() checks the command table, permission and argument count, then calls the
 * handler with a fresh core snapshot and appends its response, followed by an ACK on failure.
 * changed() gathers change bits into pending_, which an idle drains; answers go to `out`, and a
 * false return means the client is to be disconnected.
 */
#include "remote/MpdClient.h"

#include "foundation/SysLog.h"

#include <cstring>

namespace VantorelleRemote::Mpd {

namespace {

using namespace NUVEL::SysLog;

// The subsystems in the order the protocol reports them, with the core's changes behind
// them; the others exist in the protocol but never change here.
struct SubsystemSt {
    const char* name;
    uint32_t bit;
};
// MIXER and NEVER are bits of this file only; several subsystems share NEVER, and idleAnswer never
// prints one whose bit is NEVER.
constexpr uint32_t MIXER = 1U << 8;
constexpr uint32_t NEVER = 1U << 9;
constexpr SubsystemSt SUBSYSTEMS[] = {
    {"database", CHANGE_DATABASE}, {"stored_playlist", NEVER}, {"playlist", CHANGE_QUEUE},
    {"player", CHANGE_PLAYER},     {"mixer", MIXER},           {"output", CHANGE_OUTPUT},
    {"options", CHANGE_OPTIONS},   {"partition", NEVER},       {"sticker", NEVER},
    {"update", CHANGE_UPDATE},     {"subscription", NEVER},    {"message", NEVER},
    {"neighbor", NEVER},           {"mount", NEVER},
};
// The core's change bits; an idle without arguments waits on these plus MIXER and NEVER.
constexpr uint32_t ALL_CHANGES =
    CHANGE_PLAYER | CHANGE_QUEUE | CHANGE_DATABASE | CHANGE_UPDATE | CHANGE_OPTIONS | CHANGE_OUTPUT;

// Example: code ARG, index 2, command "play", message "bad" appends "ACK [n@2] {play} bad", where
// n is the numeric value of Ack::ARG.
void ack(std::string& out, Ack code, size_t index, const std::string& command,
         const std::string& message) {
    out += "ACK [" + std::to_string(static_cast<int>(code)) + "@" + std::to_string(index) + "] {" +
           command + "} " + message + "\n";
}

} // namespace

// Case-insensitive, so "Player" maps to the player bit; false for a name outside the table.
bool idleSubsystem(const std::string& name, uint32_t& bit) {
    for (const SubsystemSt& s : SUBSYSTEMS) {
        if (strcasecmp(name.c_str(), s.name) == 0) {
            bit = s.bit;
            return true;
        }
    }
    return false;
}

Client::Client(Services& services, unsigned permission) : services_(services) {
    session_.permission = permission;
}

// A line longer than LINE_CAP, or an unfinished remainder already longer than it, ends the session
// with an ACK, and later lines in the same chunk are not handled. A remainder without a newline
// waits in input_ for the next call.
bool Client::receive(const char* data, size_t size, std::string& out) {
    input_.append(data, size);
    size_t start = 0;
    for (;;) {
        const size_t end = input_.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        std::string text = input_.substr(start, end - start);
        start = end + 1;
        // Accepts CRLF line endings.
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        if (text.size() > LINE_CAP) {
            ack(out, Ack::ARG, 0, "", "line too long");
            return false;
        }
        if (!line(text, out)) {
            return false;
        }
    }
    input_.erase(0, start);
    if (input_.size() > LINE_CAP) {
        ack(out, Ack::ARG, 0, "", "line too long");
        return false;
    }
    return true;
}

// Bits gathered while the client is busy are reported at the next idle that watches them.
void Client::changed(uint32_t changes, std::string& out) {
    pending_ |= changes;
    if (idling_ && (pending_ & idleMask_) != 0) {
        idleAnswer(out);
    }
}

// Prints, in table order, each subsystem both pending and watched, then clears only the watched
// bits. Example: with player and playlist pending and an idle on player, it prints "changed:
// player" and OK, and the playlist bit stays pending.
void Client::idleAnswer(std::string& out) {
    for (const SubsystemSt& s : SUBSYSTEMS) {
        if ((pending_ & idleMask_ & s.bit) != 0 && s.bit != NEVER) {
            out += "changed: ";
            out += s.name;
            out += "\n";
        }
    }
    pending_ &= ~idleMask_;
    out += "OK\n";
    idling_ = false;
}

bool Client::line(const std::string& text, std::string& out) {
    if (idling_) {
        // While idle only "noidle" may come; it ends the idle with what has changed so far.
        if (text != "noidle") {
            LEVEL_INFO << "MPD client sent a command during idle: disconnected";
            return false;
        }
        idleAnswer(out);
        return true;
    }
    // List lines are stored unchecked until command_list_end. The first failing command stops the
    // list with its ACK and no final OK; with command_list_ok_begin, each success is followed by
    // list_OK.
    if (inList_) {
        if (text == "command_list_end") {
            inList_ = false;
            for (size_t i = 0; i < list_.size(); ++i) {
                if (!run(list_[i], i, out)) {
                    list_.clear();
                    return !session_.close;
                }
                if (session_.close) {
                    return false;
                }
                if (listOk_) {
                    out += "list_OK\n";
                }
            }
            list_.clear();
            out += "OK\n";
            return true;
        }
        // Counts line bytes without their newlines; past LIST_CAP the client is disconnected.
        listBytes_ += text.size();
        if (listBytes_ > LIST_CAP) {
            ack(out, Ack::ARG, list_.size(), "", "command list too long");
            return false;
        }
        list_.push_back(text);
        return true;
    }
    if (text == "command_list_begin" || text == "command_list_ok_begin") {
        inList_ = true;
        listOk_ = text == "command_list_ok_begin";
        listBytes_ = 0;
        return true;
    }
    if (text == "noidle") {
        return true; // not idle: nothing to end
    }
    std::vector<std::string> words;
    std::string error;
    // A line that fails to split is not treated as idle and falls through to run(), which reports
    // the split error.
    if (splitLine(text, words, error) && words[0] == "idle") {
        if ((session_.permission & PERMISSION_READ) == 0) {
            ack(out, Ack::PERMISSION, 0, "idle", "you don't have permission for \"idle\"");
            return true;
        }
        uint32_t mask = 0;
        for (size_t i = 1; i < words.size(); ++i) {
            uint32_t bit = 0;
            if (!idleSubsystem(words[i], bit)) {
                ack(out, Ack::ARG, 0, "idle", "Unrecognized idle event: " + words[i]);
                return true;
            }
            mask |= bit;
        }
        // Without arguments, every subsystem in the table is watched.
        idleMask_ = words.size() > 1 ? mask : ALL_CHANGES | MIXER | NEVER;
        idling_ = true;
        // Changes that arrived before the idle are answered at once.
        if ((pending_ & idleMask_) != 0) {
            idleAnswer(out);
        }
        return true;
    }
    // On failure run() has already written the ACK, so only success adds OK; a command that sets
    // session_.close ends the session instead.
    if (run(text, 0, out)) {
        if (session_.close) {
            return false;
        }
        out += "OK\n";
    }
    return true;
}

bool Client::run(const std::string& text, size_t index, std::string& out) {
    std::vector<std::string> words;
    std::string error;
    if (!splitLine(text, words, error)) {
        ack(out, error == "No command given" ? Ack::UNKNOWN : Ack::ARG, index, "", error);
        return false;
    }
    const std::string& name = words[0];
    const Command* command = findCommand(name);
    if (command == nullptr || command->handler == nullptr) {
        if (command != nullptr) {
            // "idle" and "noidle" inside a command list.
            ack(out, Ack::ARG, index, name, "\"" + name + "\" not allowed in a command list");
        } else {
            ack(out, Ack::UNKNOWN, index, "", "unknown command \"" + name + "\"");
        }
        return false;
    }
    // Every permission bit the command needs must be in the session's permission.
    if ((command->permission & session_.permission) != command->permission) {
        ack(out, Ack::PERMISSION, index, name, "you don't have permission for \"" + name + "\"");
        return false;
    }
    // A max below zero means no upper bound; min equal to max demands exactly that many arguments.
    const long count = static_cast<long>(words.size()) - 1;
    if (command->min == command->max && count != command->min) {
        ack(out, Ack::ARG, index, name, "wrong number of arguments for \"" + name + "\"");
        return false;
    }
    if (count < command->min) {
        ack(out, Ack::ARG, index, name, "too few arguments for \"" + name + "\"");
        return false;
    }
    if (command->max >= 0 && count > command->max) {
        ack(out, Ack::ARG, index, name, "too many arguments for \"" + name + "\"");
        return false;
    }
    Response response;
    // Each command sees a new core snapshot, refreshed by the services before the handler runs;
    // the ACK code stays UNKNOWN unless the handler sets another.
    Context c{services_, session_, response, services_.core.snapshot(), Ack::UNKNOWN, {}};
    services_.refresh(*c.state);
    const Args args(words.begin() + 1, words.end());
    const bool ok = command->handler(c, args);
    // Output the handler wrote before failing is still sent, ahead of the ACK.
    out += response.text();
    if (!ok) {
        ack(out, c.ack, index, name, c.message);
    }
    return ok;
}

} // namespace VantorelleRemote::Mpd
