#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace velquin {

// Base of every error type the application throws: each carries the one user-facing sentence of its
// case. Catch `const velquin::Error&` where only the text matters.
class Error : public std::exception
{
public:
    explicit Error(QString description)
        : m_description(std::move(description))
        , m_utf8(m_description.toUtf8())
    {
    }

    QString errorDescription() const { return m_description; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

// The sentence for a person of any exception: our own errors' description, else its what().
inline QString describe(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->errorDescription();
    return QString::fromUtf8(error.what());
}

} // namespace velquin
