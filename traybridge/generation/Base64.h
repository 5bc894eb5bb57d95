#pragma once

#include <QByteArray>

namespace Base64 {

// The same bytes as QByteArray::fromBase64(text), several times faster on the
// plain padded form the web UI sends; any other form is left to Qt.
QByteArray decode(const QByteArray& text);

} // namespace Base64
