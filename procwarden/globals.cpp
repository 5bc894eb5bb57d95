/*
 * The shared service state, empty until ServiceMain fills it.
 */
#include "globals.h"

ServiceStatusHandle g_StatusHandle = nullptr;
ServiceStatus g_ServiceStatus = {};
host::Handle g_ServiceStopEvent = nullptr;
