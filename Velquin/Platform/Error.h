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

} // namespace velquin
