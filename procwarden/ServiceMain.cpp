/*
 * Runs the service's life on its own thread. It registers the control handler, reports start
 * pending, makes the stop event, reports running with stop accepted, runs the worker thread until
 * it ends, then closes the handles and reports stopped. Each report rewrites only four fields of
 * the shared g_ServiceStatus. The service type set once at the start stays in every later report.
 */
#include "ServiceMain.h"

#include "ServiceControlCodes.h"
#include "ServiceCtrlHandler.h"
#include "ServiceLog.h"
#include "ServiceWorkerThread.h"
#include "globals.h"

namespace {
void report(PwDword state, PwDword controlsAccepted, PwDword exitCode, PwDword checkPoint)
{
    g_ServiceStatus.dwControlsAccepted = controlsAccepted;
    g_ServiceStatus.dwCurrentState = state;
    g_ServiceStatus.dwWin32ExitCode = exitCode;
    g_ServiceStatus.dwCheckPoint = checkPoint;
    // A failed report is only logged, and the service goes on in the state it meant to report.
    if (!host::setServiceStatus(g_StatusHandle, g_ServiceStatus))
        writeLog("My Sample Service: ServiceMain: SetServiceStatus returned error");
}
} // namespace

void PW_WINAPI ServiceMain(PwDword argc, char** argv)
{
    (void)argc;
    (void)argv;
    writeLog("My Sample Service: ServiceMain: Entry");

    // In the POSIX host this fails when no dispatcher is running or the name differs from the
    // table's. Returning then ends the dispatcher's loop without any status report.
    g_StatusHandle = host::registerServiceCtrlHandler(ServiceName, ServiceCtrlHandler);
    if (!g_StatusHandle) {
        writeLog("My Sample Service: ServiceMain: RegisterServiceCtrlHandler returned error");
        writeLog("My Sample Service: ServiceMain: Exit");
        return;
    }

    // Zeroing first leaves every field that report() never sets, such as the wait hint, at zero in
    // all reports.
    g_ServiceStatus = ServiceStatus{};
    g_ServiceStatus.dwServiceType = svc::Win32OwnProcess;
    report(svc::StateStartPending, 0, 0, 0); // R1

    writeLog("My Sample Service: ServiceMain: Performing Service Start Operations");

    // The event is made before the running report. In the POSIX host, a stop that is held during
    // the start reaches the handler as soon as a state other than start pending is reported.
    g_ServiceStopEvent = host::createEvent();
    if (!g_ServiceStopEvent) {
        // Taken before logging: opening the log sets the error code of its own.
        const PwDword error = host::getLastError();
        writeLog("My Sample Service: ServiceMain: CreateEvent(g_ServiceStopEvent) returned error");
        // The exit code is the host's last error, which in the POSIX host is an errno value.
        report(svc::StateStopped, 0, error, 1); // R2
        writeLog("My Sample Service: ServiceMain: Exit");
        return;
    }

    report(svc::StateRunning, svc::AcceptStop, 0, 0); // R3

    host::Handle worker = host::createThread(ServiceWorkerThread, nullptr);

    writeLog("My Sample Service: ServiceMain: Waiting for Worker Thread to complete");
    // A thread handle is signalled once its function has returned, so this waits for the whole of
    // the worker's run.
    host::waitForSingleObject(worker, host::Infinite);
    if (worker)
        host::closeHandle(worker);

    writeLog("My Sample Service: ServiceMain: Worker Thread Stop Event signaled");
    writeLog("My Sample Service: ServiceMain: Performing Cleanup Operations");
    host::closeHandle(g_ServiceStopEvent);

    report(svc::StateStopped, 0, 0, 3); // R5

    writeLog("My Sample Service: ServiceMain: Exit");
}
