#include "Inference/SentencePiece.h"

#include "Inference/Tokenizer.h"

#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstring>

namespace velquin::inference {

namespace {

// A reader of protocol-buffer wire data over a byte range; every read is bounds-checked.
class WireReader
{
public:
    WireReader(const char* begin, const char* end, const QString& name)
        : m_p(begin)
        , m_end(end)
        , m_name(name)
    {
    }

    bool atEnd() const { return m_p >= m_end; }

    uint64_t varint()
    {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_p >= m_end)
                fail();
            const auto byte = uint8_t(*m_p++);
            value |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
        fail();
    }

    // The bytes of a length-delimited field.
    std::pair<const char*, const char*> bytes()
    {
        const uint64_t length = varint();
        if (length > uint64_t(m_end - m_p))
            fail();
        const char* begin = m_p;
        m_p += length;
        return { begin, m_p };
    }

    uint32_t fixed32()
    {
        if (m_end - m_p < 4)
            fail();
        uint32_t v;
        std::memcpy(&v, m_p, 4);
        m_p += 4;
        return v;
    }

    void skip(int wireType)
    {
        switch (wireType) {
        case 0:
            varint();
            return;
        case 1:
            if (m_end - m_p < 8)
                fail();
            m_p += 8;
            return;
        case 2:
            bytes();
            return;
        case 5:
            fixed32();
            return;
        default:
            fail();
        }
    }

    [[noreturn]] void fail() const
    {
        throw TokenizerError(QStringLiteral("%1 is damaged or is not a SentencePiece model file.").arg(m_name));
    }

private:
    const char* m_p;
    const char* m_end;
    const QString& m_name;
};

int hexValue(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    return -1;
}

// The byte of a "<0xNN>" piece, or -1.
int byteOf(const QString& piece)
{
    if (piece.size() != 6 || !piece.startsWith(QLatin1String("<0x")) || !piece.endsWith(QLatin1Char('>')))
        return -1;
    const int hi = hexValue(piece[3]), lo = hexValue(piece[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

} // namespace

SentencePieceVocabulary SentencePieceVocabulary::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TokenizerError(QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    return parse(file.readAll(), QFileInfo(path).fileName());
}

SentencePieceVocabulary SentencePieceVocabulary::parse(const QByteArray& bytes, const QString& name)
{
    SentencePieceVocabulary v;
    WireReader model(bytes.constData(), bytes.constData() + bytes.size(), name);
    while (!model.atEnd()) {
        const uint64_t key = model.varint();
        const auto field = key >> 3;
        const int wireType = int(key & 7);
        if (field != 1) { // the trainer, normaliser and other settings
            model.skip(wireType);
            continue;
        }
        if (wireType != 2)
            model.fail();
        const auto [begin, end] = model.bytes();
        WireReader entry(begin, end, name);
        QString piece;
        bool hasPiece = false;
        auto kind = Kind::normal;
        while (!entry.atEnd()) {
            const uint64_t k = entry.varint();
            const int type = int(k & 7);
            if ((k >> 3) == 1 && type == 2) {
                const auto [b, e] = entry.bytes();
                piece = QString::fromUtf8(b, qsizetype(e - b));
                hasPiece = true;
            } else if ((k >> 3) == 3 && type == 0) {
                const uint64_t value = entry.varint();
                if (value < 1 || value > 6)
                    entry.fail();
                kind = Kind(int(value));
            } else {
                entry.skip(type);
            }
        }
        if (!hasPiece)
            entry.fail();
        v.m_ids.insert(piece, int(v.m_pieces.size())); // the first of duplicates is never looked up
        v.m_pieces.push_back(std::move(piece));
        v.m_kinds.push_back(kind);
    }
    if (v.m_pieces.empty())
        throw TokenizerError(QStringLiteral("%1 holds no vocabulary.").arg(name));
    return v;
}

bool SentencePieceVocabulary::isSpecial(int id) const
{
    const Kind k = kind(id);
    if (k == Kind::control || k == Kind::unknown || k == Kind::unused)
        return true;
    const QString& p = piece(id);
    return p.size() > 4 && p.startsWith(QLatin1String("<|")) && p.endsWith(QLatin1String("|>"));
}

QString SentencePieceVocabulary::decode(std::span<const int> ids) const
{
    QByteArray utf8;
    for (int id : ids) {
        if (id < 0 || id >= size() || isSpecial(id))
            continue;
        const int byte = kind(id) == Kind::byte ? byteOf(piece(id)) : -1;
        if (byte >= 0)
            utf8.append(char(byte));
        else
            utf8.append(piece(id).toUtf8());
    }
    QString text = QString::fromUtf8(utf8);
    text.replace(QChar(0x2581), QLatin1Char(' '));
    if (text.startsWith(QLatin1Char(' ')))
        text.remove(0, 1);
    return text;
}

} // namespace velquin::inference
