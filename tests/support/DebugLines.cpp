/*
 * Turns lists of pieces into anchored regular expressions for diagnostic lines, then searches
 * captured lines with them. pattern() does the translation, and shortLine() and timedLine() put
 * fixed leading pieces before it. matching(), inOrder() and textsInOrder() scan a list of lines.
 */
#include "DebugLines.h"

#include <QRegularExpression>

namespace DebugLines {

const QString kTime = QStringLiteral("<time>");
const QString kAddr = QStringLiteral("<addr>");
const QString kRest = QStringLiteral("<rest>");

QString pattern(const QStringList& pieces)
{
    QStringList parts;
    for (const QString& piece : pieces) {
        if (piece == kTime)
            parts << QStringLiteral("\\d\\d:\\d\\d:\\d\\d");
        else if (piece == kAddr)
            parts << QStringLiteral("(0x[0-9a-f]+)");
        else if (piece == kRest)
            parts << QStringLiteral("(.*)");
        else
            parts << QRegularExpression::escape(piece);
    }
    // The pieces are joined by one blank and anchored at both ends, so each pattern must match a
    // whole line and not just part of it.
    return QLatin1Char('^') + parts.join(QLatin1Char(' ')) + QLatin1Char('$');
}

QString shortLine(const QString& function, const QString& closing, const QStringList& rest)
{
    return pattern(QStringList{QStringLiteral("["), function, closing} + rest);
}

QString timedLine(const QString& function, const QStringList& rest)
{
    return pattern(
        QStringList{QStringLiteral("["), kTime, QStringLiteral("]["), function, QStringLiteral("] :")} +
        rest);
}

QStringList matching(const QStringList& lines, const QString& pattern)
{
    const QRegularExpression rx(pattern);
    QStringList found;
    for (const QString& line : lines) {
        if (rx.match(line).hasMatch())
            found << line;
    }
    return found;
}

bool inOrder(const QStringList& lines, const QStringList& patterns, int after, QString* missing)
{
    int at = qMax(0, after + 1);
    for (const QString& pattern : patterns) {
        const QRegularExpression rx(pattern);
        while (at < lines.size() && !rx.match(lines.at(at)).hasMatch())
            ++at;
        if (at >= lines.size()) {
            if (missing)
                *missing = pattern;
            return false;
        }
        ++at;
    }
    return true;
}

bool textsInOrder(const QStringList& lines, const QStringList& texts, int after, QString* missing)
{
    QStringList patterns;
    for (const QString& text : texts)
        patterns << QRegularExpression::escape(text);
    if (inOrder(lines, patterns, after, missing))
        return true;
    if (missing)
        *missing = texts.at(patterns.indexOf(*missing));
    return false;
}

} // namespace DebugLines
