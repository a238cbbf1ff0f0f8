#include "TestEnvironment.h"

#include <QDir>

namespace velquin::test {

namespace {
const char* const kVariables[3] = { "XDG_DATA_HOME", "XDG_CONFIG_HOME", "VELQUIN_TMPDIR" };
}

TestEnvironment::TestEnvironment()
{
    Q_ASSERT(m_dir.isValid());
    const QString dirs[3] = { dataHome(), configHome(), tempDir() };
    for (int i = 0; i < 3; ++i) {
        m_had[i] = qEnvironmentVariableIsSet(kVariables[i]);
        m_saved[i] = qgetenv(kVariables[i]);
        QDir().mkpath(dirs[i]);
        qputenv(kVariables[i], QFile::encodeName(dirs[i]));
    }
    QFile::setPermissions(tempDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TestEnvironment::~TestEnvironment()
{
    for (int i = 0; i < 3; ++i) {
        if (m_had[i])
            qputenv(kVariables[i], m_saved[i]);
        else
            qunsetenv(kVariables[i]);
    }
}

} // namespace velquin::test
