#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

// The tray program's log file (TRAYBRIDGE_LOG_FILE), read while it runs: under
// Wine a GUI program's diagnostic lines reach no standard error.
namespace TrayLogFile {

// The lines written so far, without their time and level.
inline QStringList lines(const QString& path)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << line.section(QLatin1Char(' '), 3).remove(QLatin1Char('\r'));
    return lines;
}

// The first of lines at or after from that contains text, or -1.
inline int indexOf(const QStringList& lines, const QString& text, int from = 0)
{
    for (int i = from; i < lines.size(); ++i)
        if (lines.at(i).contains(text))
            return i;
    return -1;
}

} // namespace TrayLogFile
