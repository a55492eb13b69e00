// The outputs: the chosen host's targets, the chosen one enabled.
#include "remote/MpdCommands.h"

namespace VantorelleRemote::Mpd::Handlers {

namespace {

// The target of an output id; false (ACK) when there is none.
bool targetOf(Context& c, const std::string& text, const TargetInfo*& target) {
    long id = 0;
    // An output id is a position in the snapshot's targets list, not the target's own id.
    if (!toInteger(text, 0, 0x7fffffffL, id)) {
        return c.fail(Ack::ARG, "Integer expected: " + text);
    }
    const std::vector<TargetInfo>& targets = c.state->targets;
    if (static_cast<size_t>(id) >= targets.size()) {
        return c.fail(Ack::NO_EXIST, "No such audio output");
    }
    target = &targets[static_cast<size_t>(id)];
    return true;
}

bool choose(Context& c, const std::string& id) {
    Action a;
    a.kind = Action::Kind::CHOOSE_TARGET;
    // An empty id chooses no target, which is how disable turns an output off.
    a.text = id;
    return c.act(a);
}

bool disable(Context& c, const TargetInfo& target) {
    // Disabling an output that is not the chosen one succeeds without doing anything.
    if (c.state->target != target.id) {
        return true;
    }
    // The stream to it ends with it.
    if (c.state->state != "stop") {
        Action stop;
        stop.kind = Action::Kind::STOP;
        // The stop's result is ignored; the target is cleared either way.
        static_cast<void>(c.core().act(stop));
    }
    return choose(c, "");
}

} // namespace

bool outputs(Context& c, const Args& /*args*/) {
    const Snapshot& s = *c.state;
    for (size_t i = 0; i < s.targets.size(); ++i) {
        c.response.line("outputid", static_cast<int64_t>(i));
        c.response.line("outputname", s.targets[i].name);
        c.response.line("plugin", "vantorelle");
        // Only the target matching the snapshot's chosen id is reported as enabled.
        c.response.line("outputenabled", int64_t{s.targets[i].id == s.target ? 1 : 0});
    }
    return true;
}

bool enableoutput(Context& c, const Args& args) {
    const TargetInfo* target = nullptr;
    return targetOf(c, args[0], target) && choose(c, target->id);
}

bool disableoutput(Context& c, const Args& args) {
    const TargetInfo* target = nullptr;
    return targetOf(c, args[0], target) && disable(c, *target);
}

bool toggleoutput(Context& c, const Args& args) {
    const TargetInfo* target = nullptr;
    if (!targetOf(c, args[0], target)) {
        return false;
    }
    return c.state->target == target->id ? disable(c, *target) : choose(c, target->id);
}

bool outputset(Context& c, const Args& args) {
    const TargetInfo* target = nullptr;
    // The id is checked first so that a bad id gets its own error before the attribute refusal.
    if (!targetOf(c, args[0], target)) {
        return false;
    }
    return c.fail(Ack::ARG, "Unsupported attribute: a target has no settings here");
}

} // namespace VantorelleRemote::Mpd::Handlers
