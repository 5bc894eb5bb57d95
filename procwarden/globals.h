#pragma once

#include "ServiceHost.h"
#include "ServiceTypes.h"

// Shared by ServiceMain, the control handler and the worker thread.
extern ServiceStatusHandle g_StatusHandle;
extern ServiceStatus g_ServiceStatus;
extern host::Handle g_ServiceStopEvent;
