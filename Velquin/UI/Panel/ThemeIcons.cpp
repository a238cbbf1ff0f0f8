#include "UI/Panel/ThemeIcons.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QQmlEngine>
#include <QStandardPaths>

namespace velquin {

namespace {

const QString kProvider = QStringLiteral("themeicon");
const QString kFallbackTheme = QStringLiteral("Adwaita");

// The icon's file in the fallback theme itself. Qt consults its fallback theme only for themes that
// name no parent (most inherit "hicolor" alone), so an icon the user's theme lacks is looked up here.
QString fallbackFile(const QString& name)
{
    static QHash<QString, QString> known;
    const auto it = known.constFind(name);
    if (it != known.constEnd())
        return it.value();
    QString found;
    for (const QString& root : QIcon::themeSearchPaths()) {
        const QDir scalable(root + QLatin1Char('/') + kFallbackTheme + QStringLiteral("/scalable"));
        const QStringList categories = scalable.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& category : categories) {
            for (const QString& file : { name + QStringLiteral("-symbolic.svg"), name + QStringLiteral(".svg") }) {
                const QString path = scalable.filePath(category + QLatin1Char('/') + file);
                if (found.isEmpty() && QFileInfo::exists(path))
                    found = path;
            }
        }
        if (!found.isEmpty())
            break;
    }
    known.insert(name, found);
    return found;
}

QIcon lookUp(const QStringList& names)
{
    QStringList wanted;
    for (const QString& raw : names)
        if (!raw.trimmed().isEmpty())
            wanted << raw.trimmed();
    // The user's theme first, for every name; then the fallback theme.
    for (const QString& name : std::as_const(wanted)) {
        for (const QString& themed : { name + QStringLiteral("-symbolic"), name })
            if (QIcon::hasThemeIcon(themed))
                return QIcon::fromTheme(themed);
    }
    for (const QString& name : std::as_const(wanted)) {
        const QString file = fallbackFile(name);
        if (!file.isEmpty())
            return QIcon(file);
    }
    return {};
}

} // namespace

ThemeIconProvider::ThemeIconProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage ThemeIconProvider::render(const QStringList& names, const QColor& colour, QSize size)
{
    const QIcon icon = lookUp(names);
    if (icon.isNull())
        return {};
    QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.size() != size)
        image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Every icon in the colour asked for, keeping its shape (its alpha).
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

bool ThemeIconProvider::has(const QStringList& names)
{
    return !lookUp(names).isNull();
}

QImage ThemeIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    const QColor colour(slash > 0 ? id.left(slash) : QString());
    const QStringList names = id.mid(slash + 1).split(QLatin1Char(','));
    const QSize wanted = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(32, 32);
    QImage image = render(names, colour.isValid() ? colour : QColor(Qt::black), wanted);
    if (image.isNull()) {
        image = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (size)
        *size = image.size();
    return image;
}

QString ThemeIcons::source(const QString& names, const QColor& colour) const
{
    return QStringLiteral("image://%1/%2/%3").arg(kProvider, colour.name(QColor::HexArgb), names);
}

bool ThemeIcons::has(const QString& names) const
{
    return ThemeIconProvider::has(names.split(QLatin1Char(',')));
}

ThemeIcons* ThemeIcons::create(QQmlEngine* engine, QJSEngine*)
{
    useFallbackTheme();
    if (engine && !engine->imageProvider(kProvider))
        engine->addImageProvider(kProvider, new ThemeIconProvider);
    return new ThemeIcons;
}

void ThemeIcons::useFallbackTheme()
{
    // The desktop's icon folders, also where the platform integration names none (a bare or
    // offscreen platform): the user's own, then those of $XDG_DATA_DIRS.
    QStringList paths = QIcon::themeSearchPaths();
    QStringList folders { QDir::homePath() + QStringLiteral("/.icons"),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/icons") };
    const QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    for (const QString& dir : (dataDirs.isEmpty() ? QStringLiteral("/usr/local/share:/usr/share") : dataDirs)
             .split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir + QStringLiteral("/icons");
    bool added = false;
    for (const QString& folder : std::as_const(folders)) {
        if (!paths.contains(folder) && QFileInfo(folder).isDir()) {
            paths << folder;
            added = true;
        }
    }
    if (added)
        QIcon::setThemeSearchPaths(paths);

    // A desktop without a theme of its own (or only the bare "hicolor") gets the fallback theme as
    // its theme; icons another theme lacks come from it through lookUp().
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QStringLiteral("hicolor"))
        QIcon::setFallbackThemeName(kFallbackTheme);
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor"))
        QIcon::setThemeName(kFallbackTheme);
}

} // namespace velquin
