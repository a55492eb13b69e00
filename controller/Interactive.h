#pragma once

#include "controller/HostConnection.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace VantorelleController {

// Where the interactive loop gets its keys: -1 when none is waiting.
using KeySource = std::function<int()>;

// The help line printed at the start and for key h.
extern const char* const HELP_LINE;

// 1 when a key waits on standard input (it stays there for getch), else 0. End of input
// counts as no key.
int kbhit();
// One key from standard input, without echo and without waiting for a line end; -1 at the
// end of input.
int getch();
// The keys of a terminal on standard input: kbhit, then getch.
int terminalKey();

// Interactive mode on an open connection: prints what the host reports and acts on single
// keys, until the connection fails ("Socket Error" logged; the result is then false) or
// standard input ends at "SelectTarget : ". Numbers asked for are read from `in`.
[[nodiscard]] bool runInteractive(HostConnection& host, std::ostream& out, std::istream& in,
                                  const KeySource& keys);

// The lines of host reports that interactive mode prints.
std::string lastTimeLine(long n);     // "Play Last Time " and the padded m:ss
std::string cycleLine(long microsec); // "SendCycle : " in Hz or kHz; empty for no cycle

} // namespace VantorelleController
