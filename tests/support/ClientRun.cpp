/*
 * Gets the plugin-client path from the build's bin folder and runs it through ChildRun with event
 * serving on. It then copies the exit state and both outputs into a ClientRun.
 */
#include "ClientRun.h"

#include "Binary.h"
#include "ChildRun.h"

QString ClientRun::clientPath()
{
    return binary(QStringLiteral("plugin-client"));
}

ClientRun ClientRun::run(const QStringList& args, const QByteArray& input, int waitMs)
{
    ChildRunOptions options;
    options.input = input;
    options.timeoutMs = waitMs;
    options.serveEvents = true;
    const ChildRun child = ChildRun::run(clientPath(), args, options);
    ClientRun result;
    // A crash counts as not finished, even though the child did end.
    result.finished = child.finished && !child.crashed;
    result.exitCode = child.exitCode;
    result.out = child.out;
    result.err = child.err;
    return result;
}
