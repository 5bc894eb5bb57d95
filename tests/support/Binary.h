#pragma once

#include <QString>

// A program of this build: TB_BIN_DIR/name.
inline QString binary(const QString& name)
{
    return qEnvironmentVariable("TB_BIN_DIR") + QLatin1Char('/') + name;
}
