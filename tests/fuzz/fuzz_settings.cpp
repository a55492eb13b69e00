// The host settings file: the input is the file (written to an in-memory file, since the
// reader wants a path), loaded as the host loads it and read key by key into the host's
// settings; also loaded with each line-joining mode and parsed from text, then written out
// and read back, which must settle on one text.

#include "FuzzInput.h"

#include "foundation/FileInf.h"
#include "host/HostSetting.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemoryFile file(data, size);
    if (!file.ok()) {
        return 0;
    }
    const VantorelleHost::HostSetting host = VantorelleHost::loadHostSetting(file.path(), "");
    static_cast<void>(VantorelleHost::logSwitches(host.debug, true));
    static_cast<void>(VantorelleHost::logSwitches(host.debug, false));

    for (const char join : {'\0', ' ', '\n'}) {
        NUVEL::FileInf inf;
        if (inf.load(file.path(), join)) {
            static_cast<void>(VantorelleHost::readHostSetting(inf, "fuzz"));
            static_cast<void>(inf.get64("CycleTime"));
        }
    }

    NUVEL::FileInf parsed;
    parsed.set_string(std::string(reinterpret_cast<const char*>(data), size));
    std::string written;
    parsed.get_string(written);
    static_cast<void>(parsed.get_group_string("global"));
    // Written and read back, the file is stable from the second writing on (the first may
    // still hold groups whose keys all have empty values, which are not written).
    std::string rewritten;
    std::string third;
    for (std::string* out : {&rewritten, &third}) {
        NUVEL::FileInf again;
        again.set_string(out == &rewritten ? written : rewritten);
        again.get_string(*out);
    }
    if (third != rewritten) {
        std::abort();
    }
    return 0;
}
