/*
 * Forwards logging set-up to NUVEL::SysLog, swapping the order of the port and toStdout arguments,
 * and keeps the threshold in a static field.
 */
#include "foundation/SysLogSorvani.h"

namespace SORVANI {

int SysLogSorvani::sorvani_log = -1;

bool SysLogSorvani::initialize(NUVEL::SysLog::SysLogFacility facility, unsigned short port,
                               bool toStdout) {
    return NUVEL::SysLog::initialize(facility, toStdout, port);
}

bool SysLogSorvani::changeLevel(NUVEL::SysLog::SysLogLevel level, unsigned short port) {
    sorvani_log = level;
    return NUVEL::SysLog::OpenPort(port);
}

} // namespace SORVANI
