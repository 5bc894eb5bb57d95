/*
 * Turns start at login on and off through XDG autostart desktop entries. A user entry in the user
 * config directory overrides the first system entry found in XDG_CONFIG_DIRS. isEnabled reads
 * whichever entry applies. setEnabled writes, hides or removes the user entry so the combined
 * result is the one asked for, and leaves system entries untouched.
 */
#include "shell/Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace Autostart {

namespace {

const char entryName[] = "traybridge.desktop";

QString userEntry()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + QLatin1String(entryName);
}

// The first system-wide entry, or an empty text.
QString systemEntry()
{
    // An unset or empty variable falls back to the XDG default /etc/xdg.
    QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString path = dir + QStringLiteral("/autostart/") + QLatin1String(entryName);
        if (QFileInfo(path).isFile())
            return path;
    }
    return QString();
}

// An entry starts the program unless it is hidden or switched off.
bool entryStarts(const QString& path)
{
    // An entry that cannot be read counts as not starting.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Only keys in the [Desktop Entry] group count; lines in other groups are skipped.
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true"))
            return false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))
            return false;
    }
    // With neither switch-off key present, the entry starts.
    return true;
}

// The program's path as one argument of an Exec line.
QString execArgument()
{
    QString path = QCoreApplication::applicationFilePath();
    // Backslashes are doubled first, so the ones added after are not doubled again. Quote,
    // backtick and dollar get a backslash, and % is doubled because it starts a field code; for
    // example /opt/a$b becomes "/opt/a\$b".
    path.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('`'), QLatin1String("\\`"))
        .replace(QLatin1Char('$'), QLatin1String("\\$"))
        .replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + path + QLatin1Char('"');
}

bool writeUserEntry(bool hidden, QString* error)
{
    const QString path = userEntry();
    // The autostart directory may not exist yet; if it cannot be made, the open below fails and
    // reports it.
    QDir().mkpath(QFileInfo(path).path());
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=traybridge\n"
                                  "Comment=Starts traybridge when you log in\nExec=%1\nIcon=traybridge\n"
                                  "Terminal=false\n")
                       .arg(execArgument());
    // Hidden=true masks a system entry of the same name; otherwise the entry is marked to start.
    text += hidden ? QStringLiteral("Hidden=true\n") : QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    // QSaveFile replaces the entry only on commit, so a failed write leaves the old entry in
    // place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool removeUserEntry(QString* error)
{
    QFile file(userEntry());
    // An absent entry already counts as removed.
    if (!file.exists() || file.remove())
        return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
    return false;
}

} // namespace

bool isEnabled()
{
    const QString user = userEntry();
    // A user entry of the same name takes the system entry's place entirely.
    if (QFileInfo(user).isFile())
        return entryStarts(user);
    const QString system = systemEntry();
    return !system.isEmpty() && entryStarts(system);
}

bool setEnabled(bool enabled, QString* error)
{
    const QString system = systemEntry();
    const bool systemStarts = !system.isEmpty() && entryStarts(system);
    // When a system entry already starts the program, enabling only removes a hiding user entry;
    // otherwise it writes a starting one.
    if (enabled)
        return systemStarts ? removeUserEntry(error) : writeUserEntry(false, error);
    // Disabling hides a starting system entry with a user entry, or else just removes the user
    // entry.
    return systemStarts ? writeUserEntry(true, error) : removeUserEntry(error);
}

} // namespace Autostart
