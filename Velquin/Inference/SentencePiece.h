#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <span>
#include <vector>

namespace velquin::inference {

// The vocabulary of a SentencePiece model file ("tokenizer.model", a serialised ModelProto):
// every piece with its kind, enough to look up special tokens by name and to turn generated ids
// back into text. Only the pieces are read; the normaliser and trainer settings are not needed
// to decode.
class SentencePieceVocabulary
{
public:
    // SentencePiece's own piece kinds.
    enum class Kind { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

    // Throws TokenizerError naming the file when it cannot be read or is not a model file.
    static SentencePieceVocabulary load(const QString& path);
    // The same from the file's bytes; `name` names it in errors.
    static SentencePieceVocabulary parse(const QByteArray& bytes, const QString& name);

    int size() const { return int(m_pieces.size()); }
    // -1 when the vocabulary has no such piece.
    int id(const QString& piece) const { return m_ids.value(piece, -1); }
    const QString& piece(int id) const { return m_pieces[size_t(id)]; }
    Kind kind(int id) const { return m_kinds[size_t(id)]; }
    // Whether a piece is a marker rather than text: control and unknown pieces, and the
    // "<|...|>" tags a model's prompt is made of.
    bool isSpecial(int id) const;

    // The text of `ids`: special pieces left out, byte pieces gathered into UTF-8, "▁" as a space,
    // the space that begins the text dropped. Ids outside the vocabulary are left out.
    QString decode(std::span<const int> ids) const;

private:
    std::vector<QString> m_pieces;
    std::vector<Kind> m_kinds;
    QHash<QString, int> m_ids;
};

} // namespace velquin::inference
