#include "UI/Panel/ThemeIcons.h"

#include <QIcon>
#include <QPainter>
#include <QQmlEngine>

namespace velquin {

namespace {

const QString kProvider = QStringLiteral("themeicon");
const QString kFallbackTheme = QStringLiteral("Adwaita");

QIcon lookUp(const QStringList& names)
{
    for (const QString& raw : names) {
        const QString name = raw.trimmed();
        if (name.isEmpty())
            continue;
        QIcon icon = QIcon::fromTheme(name + QStringLiteral("-symbolic"));
        if (icon.isNull())
            icon = QIcon::fromTheme(name);
        if (!icon.isNull())
            return icon;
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
    // A desktop without a theme of its own (or only the bare "hicolor") still gets named icons.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QStringLiteral("hicolor"))
        QIcon::setFallbackThemeName(kFallbackTheme);
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(kFallbackTheme);
}

} // namespace velquin
