/*
 * Hands ServiceMain to the dispatcher under ServiceName and blocks until the service has stopped.
 * If the dispatcher fails, the host's last error becomes the exit status.
 */
#include "ServiceControlCodes.h"
#include "ServiceHost.h"
#include "ServiceLog.h"
#include "ServiceMain.h"
#include "SettingsReport.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    installSettingsReport();

    writeLog("My Sample Service: Main: Entry");

    // The entry of two null pointers ends the table.
    const host::ServiceTableEntry serviceTable[] = {{ServiceName, ServiceMain}, {nullptr, nullptr}};
    if (!host::startServiceCtrlDispatcher(serviceTable)) {
        // Taken before logging: opening the log sets the error code of its own.
        const PwDword error = host::getLastError();
        writeLog("My Sample Service: Main: StartServiceCtrlDispatcher returned error");
        // In the POSIX host, this is an errno value such as EALREADY.
        return static_cast<int>(error);
    }

    writeLog("My Sample Service: Main: Exit");
    return 0;
}
