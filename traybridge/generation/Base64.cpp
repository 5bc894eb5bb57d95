/*
 * Decodes padded Base64 one four-character group at a time through a lookup table. Any input the
 * table cannot handle goes to QByteArray::fromBase64, so the bytes returned match Qt's in every
 * case.
 */
#include "generation/Base64.h"

#include <array>

namespace {

// Every byte outside the 64-letter alphabet maps to -1, '=' included, so a single sign test on the
// OR of four lookups catches any stray byte.
constexpr std::array<qint8, 256> makeTable()
{
    std::array<qint8, 256> table{};
    for (auto& entry : table)
        entry = -1;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = qint8(i);
    return table;
}

constexpr std::array<qint8, 256> kTable = makeTable();

} // namespace

namespace Base64 {

QByteArray decode(const QByteArray& text)
{
    const int size = text.size();
    // Empty input, and input broken by whitespace or missing padding, is not a multiple of 4 and
    // goes to Qt.
    if (size == 0 || size % 4 != 0)
        return QByteArray::fromBase64(text);
    const auto* in = reinterpret_cast<const unsigned char*>(text.constData());
    // Example: "TWE=" has padding 1, so the output holds 4 / 4 * 3 - 1 = 2 bytes.
    const int padding = in[size - 1] == '=' ? (in[size - 2] == '=' ? 2 : 1) : 0;

    QByteArray out(size / 4 * 3 - padding, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // A padded last group is left out of the loop and decoded below.
    const int whole = padding ? size - 4 : size;
    for (int i = 0; i < whole; i += 4, o += 3) {
        const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if ((a | b | c | d) < 0)
            return QByteArray::fromBase64(text);
        // Each character carries 6 bits, so four of them fill 24 bits, which split into three
        // bytes.
        const quint32 v = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
    }
    if (padding) {
        const unsigned char* last = in + whole;
        const int a = kTable[last[0]], b = kTable[last[1]];
        // With two '=' the third character is padding and contributes zero bits.
        const int c = padding == 1 ? kTable[last[2]] : 0;
        if ((a | b | c) < 0)
            return QByteArray::fromBase64(text);
        const quint32 v = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        o[0] = static_cast<unsigned char>(v >> 16);
        if (padding == 1)
            o[1] = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

} // namespace Base64
