// GLib headers use "signals" as a field name: include them before any Qt header defines it.
#include <libsecret/secret.h>

#include "Platform/Log.h"
#include "Platform/SecretStore.h"

#include <QMutex>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("SecretStore");
}

const SecretSchema* schema()
{
    static const SecretSchema s = {
        "com.velquin.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Maps a libsecret/D-Bus failure to a status and logs it (never with the secret).
int statusFromError(GError* error, const char* what)
{
    int status = SecretStatus::InternalError;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        status = SecretStatus::NotAvailable;
    qCWarning(lc()) << what << "failed:" << error->message;
    g_error_free(error);
    return status;
}

class LibsecretStore final : public SecretStore
{
public:
    int add(const QString& service, const QString& account, const QByteArray& secret) override
    {
        QMutexLocker lock(&m_mutex);
        if (int status = checkCollection(); status != SecretStatus::Success)
            return status;
        if (int status = lookup(service, account, nullptr); status == SecretStatus::Success)
            return SecretStatus::DuplicateItem;
        else if (status != SecretStatus::ItemNotFound)
            return status;
        return store(service, account, secret);
    }

    int update(const QString& service, const QString& account, const QByteArray& secret) override
    {
        QMutexLocker lock(&m_mutex);
        if (int status = checkCollection(); status != SecretStatus::Success)
            return status;
        if (int status = lookup(service, account, nullptr); status != SecretStatus::Success)
            return status;
        return store(service, account, secret);
    }

    int copy(const QString& service, const QString& account, QByteArray* secret) override
    {
        QMutexLocker lock(&m_mutex);
        if (int status = checkCollection(); status != SecretStatus::Success)
            return status;
        return lookup(service, account, secret);
    }

    int remove(const QString& service, const QString& account) override
    {
        QMutexLocker lock(&m_mutex);
        if (int status = checkCollection(); status != SecretStatus::Success)
            return status;
        GError* error = nullptr;
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(),
                                                            "account", a.constData(), nullptr);
        if (error)
            return statusFromError(error, "Removing a secret");
        return removed ? SecretStatus::Success : SecretStatus::ItemNotFound;
    }

private:
    // A keyring that is missing or locked answers lookups with "not found" and hangs or fails
    // stores, so the default collection is checked before every call.
    int checkCollection()
    {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service)
            return error ? statusFromError(error, "Connecting to the secret service") : SecretStatus::NotAvailable;
        SecretCollection* collection
            = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        g_object_unref(service);
        if (!collection) {
            if (error)
                return statusFromError(error, "Opening the default keyring");
            qCWarning(lc()) << "The secret service has no default keyring";
            return SecretStatus::NotAvailable;
        }
        const bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        if (locked) {
            qCWarning(lc()) << "The default keyring is locked";
            return SecretStatus::InteractionNotAllowed;
        }
        return SecretStatus::Success;
    }

    int lookup(const QString& service, const QString& account, QByteArray* secret)
    {
        GError* error = nullptr;
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.constData(),
                                                                "account", a.constData(), nullptr);
        if (error)
            return statusFromError(error, "Looking up a secret");
        if (!value)
            return SecretStatus::ItemNotFound;
        if (secret) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            *secret = QByteArray(bytes, static_cast<qsizetype>(length));
        }
        secret_value_unref(value);
        return SecretStatus::Success;
    }

    int store(const QString& service, const QString& account, const QByteArray& secret)
    {
        GError* error = nullptr;
        const QByteArray s = service.toUtf8(), a = account.toUtf8();
        const QByteArray label = "Velquin: " + a;
        SecretValue* value = secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
        const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                              value, nullptr, &error, "service", s.constData(),
                                                              "account", a.constData(), nullptr);
        secret_value_unref(value);
        if (error)
            return statusFromError(error, "Storing a secret");
        return ok ? SecretStatus::Success : SecretStatus::InternalError;
    }

    QMutex m_mutex;
};

} // namespace

std::unique_ptr<SecretStore> makeSystemSecretStore()
{
    return std::make_unique<LibsecretStore>();
}

} // namespace velquin
