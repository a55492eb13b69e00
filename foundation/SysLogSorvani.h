#pragma once

#include "foundation/SysLog.h"

namespace SORVANI {

// The protocol library's log threshold and set-up. Called by the main thread at start-up,
// before other threads log.
class SysLogSorvani {
public:
    // A line of level L is produced only when L <= sorvani_log; -1 (initially) produces none.
    static int sorvani_log;

    // SysLog::initialize(facility, toStdout, port): a new current sender; its OpenPort result.
    [[nodiscard]] static bool initialize(NUVEL::SysLog::SysLogFacility facility,
                                         unsigned short port, bool toStdout);
    // Sets the threshold to `level`, then SysLog::OpenPort(port); its result.
    [[nodiscard]] static bool changeLevel(NUVEL::SysLog::SysLogLevel level, unsigned short port);
};

} // namespace SORVANI
