/*
 * Sums, for one process id, the per-thread counters Linux keeps under /proc/<pid>/task. Voluntary
 * context switches come from each thread's status file, and on-CPU nanoseconds come from the first
 * field of its schedstat file. Switches are also grouped by the thread name read from comm. A
 * thread whose files cannot be opened adds nothing, and a missing process gives all zeros.
 */
#include "ProcStats.h"

#include <QDir>
#include <QFile>

ProcStats ProcStats::of(qint64 pid)
{
    ProcStats stats;
    const QString taskDir = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList tasks = QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        const QString dir = taskDir + QLatin1Char('/') + task;
        QFile comm(dir + QStringLiteral("/comm"));
        const QString name =
            comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : task;
        QFile status(dir + QStringLiteral("/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:")) {
                    // 24 is the length of "voluntary_ctxt_switches:", so the number is read from
                    // just after the colon.
                    const qint64 switches = line.mid(24).trimmed().toLongLong();
                    stats.voluntarySwitches += switches;
                    stats.switchesByThread[name] += switches;
                }
            }
        }
        QFile schedstat(dir + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            stats.cpuNs += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return stats;
}
