#pragma once

#include "ServiceControlCodes.h"
#include "ServiceTypes.h"

// Runs on the control dispatcher's thread, one control at a time.
void PW_WINAPI ServiceCtrlHandler(PwDword control);
