#pragma once

// Windows only: who an account is, as the checks of the service link and of the log file judge it.

#include "serverlink.h"

#include <windows.h>

#include <vector>

namespace WindowsAccount {

// A SID copied into bytes of its own; empty for none.
using SidBytes = std::vector<BYTE>;

SidBytes copyOf(PSID sid);

// The user SID of a process's token; ERROR_SUCCESS or the error of the step that failed.
DWORD processUser(HANDLE process, SidBytes &sid);

// Fills identity for an account: the system, the administrators, this process's user, and the SID as text.
// Returns 0, or the error number of the failed step.
int identify(PSID sid, ServerLink::ServerIdentity &identity);

} // namespace WindowsAccount
