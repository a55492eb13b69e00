// The connection's own commands: password, reflection, tag types.
#include "remote/MpdCommands.h"

#include <algorithm>

namespace VantorelleRemote::Mpd::Handlers {

// Answers OK with no lines.
bool ping(Context& /*c*/, const Args& /*args*/) {
    return true;
}

bool close(Context& c, const Args& /*args*/) {
    c.session.close = true;
    return true;
}

bool password(Context& c, const Args& args) {
    // A correct password grants every permission at once, whatever the connection had before; a
    // wrong one leaves the permission unchanged.
    if (!c.services.login.matches(args[0])) {
        return c.fail(Ack::PASSWORD, "incorrect password");
    }
    c.session.permission = PERMISSION_ALL;
    return true;
}

bool commands(Context& c, const Args& /*args*/) {
    for (const Command& cmd : commandTable()) {
        // A row is listed when the session holds every bit the row needs. With READ only, "add"
        // (ADD) is left out here and shown by notcommands, while rows that need NONE always
        // appear.
        if ((cmd.permission & c.session.permission) == cmd.permission) {
            c.response.line("command", cmd.name);
        }
    }
    return true;
}

bool notcommands(Context& c, const Args& /*args*/) {
    for (const Command& cmd : commandTable()) {
        if ((cmd.permission & c.session.permission) != cmd.permission) {
            c.response.line("command", cmd.name);
        }
    }
    return true;
}

bool tagtypes(Context& c, const Args& args) {
    Session& s = c.session;
    // With no arguments, lists the kept tags that this client has not hidden.
    if (args.empty()) {
        for (const Tag t : KEPT_TAGS) {
            if (s.hidden.count(t) == 0) {
                c.response.line("tagtype", tagName(t));
            }
        }
        return true;
    }
    const std::string& sub = args[0];
    // "all" empties the hidden set, so every tag shows; "clear" then hides every kept tag.
    if (sub == "all" || sub == "clear") {
        if (args.size() != 1) {
            return c.fail(Ack::ARG, "too many arguments");
        }
        s.hidden.clear();
        if (sub == "clear") {
            for (const Tag t : KEPT_TAGS) {
                s.hidden.insert(t);
            }
        }
        return true;
    }
    if (sub == "available") {
        for (const Tag t : KEPT_TAGS) {
            c.response.line("tagtype", tagName(t));
        }
        return true;
    }
    if (sub != "enable" && sub != "disable" && sub != "reset") {
        return c.fail(Ack::ARG, "Unknown sub command");
    }
    if (args.size() < 2) {
        return c.fail(Ack::ARG, "Not enough arguments");
    }
    // Every name is checked before the session changes, so one unknown name leaves the hidden set
    // as it was.
    std::vector<Tag> tags;
    for (size_t i = 1; i < args.size(); ++i) {
        Tag t = Tag::OTHER;
        if (!tagOf(args[i], t)) {
            return c.fail(Ack::ARG, "Unknown tag type: " + args[i]);
        }
        tags.push_back(t);
    }
    // "reset" hides everything first, and the loop below then shows only the listed tags; "reset
    // Artist Title" leaves just those two visible.
    if (sub == "reset") {
        for (const Tag t : KEPT_TAGS) {
            s.hidden.insert(t);
        }
    }
    for (const Tag t : tags) {
        if (sub == "disable") {
            s.hidden.insert(t);
        } else {
            s.hidden.erase(t);
        }
    }
    return true;
}

bool urlhandlers(Context& /*c*/, const Args& /*args*/) {
    return true; // only the library's files play: no streams from URLs
}

bool decoders(Context& c, const Args& /*args*/) {
    struct DecoderSt {
        const char* plugin;
        std::vector<const char*> suffixes;
    };
    // The controller's readers: its own containers, then the decoding libraries.
    static const DecoderSt readers[] = {
        {"wave", {"wav"}},
        {"aiff", {"aiff"}},
        {"flac", {"flac"}},
        {"dsdiff", {"dff"}},
        {"dsf", {"dsf"}},
        {"wavpack", {"wv"}},
        {"ffmpeg", {"m4a", "tta", "ape", "mp3", "aac", "ogg", "oga", "opus"}},
    };
    // Each plugin line is followed by its suffix lines, in table order.
    for (const DecoderSt& d : readers) {
        c.response.line("plugin", d.plugin);
        for (const char* suffix : d.suffixes) {
            c.response.line("suffix", suffix);
        }
    }
    return true;
}

bool binarylimit(Context& c, const Args& args) {
    long v = 0;
    // A leading '+' is refused even when toInteger accepts the value.
    if (!toInteger(args[0], 64, 0x7fffffffL, v) || args[0][0] == '+') {
        return c.fail(Ack::ARG, "Value too small");
    }
    // Accepted values above 1 << 20 are stored as 1048576; e.g. 5000000 becomes 1048576.
    c.session.binaryLimit = static_cast<size_t>(std::min(v, 1L << 20));
    return true;
}

} // namespace VantorelleRemote::Mpd::Handlers
