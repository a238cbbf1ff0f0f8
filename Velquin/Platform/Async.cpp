#include "Platform/Async.h"

namespace velquin::async {

QThreadPool& backgroundPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        p->setObjectName(QStringLiteral("VelquinBackground"));
        return p;
    }();
    return *pool;
}

} // namespace velquin::async
