#pragma once

#include <QString>

// A program of this build: TB_BIN_DIR/name.
inline QString binary(const QString& name)
{
    return qEnvironmentVariable("TB_BIN_DIR") + QLatin1Char('/') + name;
}

// A program of the 64-bit Windows build: TB_WIN64_BIN_DIR/name.
inline QString winBin(const QString& name)
{
    return qEnvironmentVariable("TB_WIN64_BIN_DIR") + QLatin1Char('/') + name;
}
