#pragma once

#include <QString>
#include <QStringList>

// Patterns for the program's diagnostic lines and checks on captured lines.
//
//   short: "[", function name, closing piece ("] : ", "] Start ", ...)
//   timed: "[", build time of the source file, "][", function name, "] :"
//
// QDebug joins the pieces of a line with one blank. In a list of pieces, kTime
// stands for a build time (hh:mm:ss), kAddr for a pointer (captured) and kRest
// for any text (captured); every other piece is taken literally.
namespace DebugLines {

extern const QString kTime;
extern const QString kAddr;
extern const QString kRest;

// A whole line made of the pieces, as a regular expression.
QString pattern(const QStringList& pieces);
QString shortLine(const QString& function, const QString& closing, const QStringList& rest = {});
QString timedLine(const QString& function, const QStringList& rest = {});

// The lines that match the pattern.
QStringList matching(const QStringList& lines, const QString& pattern);

// Whether each pattern matches a line after the line matched by the one before
// it, the first one after line `after` (-1: from the start). Otherwise the first
// pattern without such a line goes to *missing.
bool inOrder(const QStringList& lines, const QStringList& patterns, int after = -1,
             QString* missing = nullptr);
// The same for texts that the lines contain.
bool textsInOrder(const QStringList& lines, const QStringList& texts, int after = -1,
                  QString* missing = nullptr);

} // namespace DebugLines
