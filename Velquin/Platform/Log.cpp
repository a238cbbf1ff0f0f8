#include "Platform/Log.h"

#include <QByteArray>
#include <QMutex>

#include <map>
#include <memory>
#include <string>

namespace velquin {

namespace {

struct Entry {
    QByteArray name; // QLoggingCategory keeps the pointer, so the bytes must outlive it
    std::unique_ptr<QLoggingCategory> category;
};

} // namespace

const QLoggingCategory& logCategory(const char* category)
{
    static QMutex mutex;
    static std::map<std::string, Entry> categories;

    QMutexLocker lock(&mutex);
    auto it = categories.find(category);
    if (it == categories.end()) {
        it = categories.emplace(category, Entry {}).first;
        it->second.name = QByteArray(kLogSubsystem) + '.' + category;
        it->second.category = std::make_unique<QLoggingCategory>(it->second.name.constData(), QtInfoMsg);
    }
    return *it->second.category;
}

} // namespace velquin
