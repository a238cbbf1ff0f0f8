#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace velquin {

// The panel's whole navigation state: which screen it shows. The panel manager moves it when the
// main view model asks for the settings or a recording; those screens' back actions move it home.
// Screens read `route` and `recordingID` in QML. Main thread only.
class MenuBarRouter : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Screen route READ screen NOTIFY routeChanged)
    Q_PROPERTY(QString recordingID READ recordingIDText NOTIFY routeChanged)
    Q_PROPERTY(bool hasRecordingID READ hasRecordingID NOTIFY routeChanged)
    // "home", "settings" or "summary", for the screens.
    Q_PROPERTY(QString screenName READ screenName NOTIFY routeChanged)
public:
    enum class Screen { home, settings, summary };
    Q_ENUM(Screen)

    struct Route
    {
        Screen screen = Screen::home;
        std::optional<QString> recordingID; // only for `summary`, and may be absent there too

        static Route home() { return {}; }
        static Route settings() { return { Screen::settings, std::nullopt }; }
        static Route summary(std::optional<QString> id) { return { Screen::summary, std::move(id) }; }
        friend bool operator==(const Route&, const Route&) = default;
    };

    explicit MenuBarRouter(QObject* parent = nullptr);

    Route route() const { return m_route; }
    // Emits routeChanged only when the route differs.
    void setRoute(Route route);

    Screen screen() const { return m_route.screen; }
    QString screenName() const;
    QString recordingIDText() const { return m_route.recordingID.value_or(QString()); }
    bool hasRecordingID() const { return m_route.recordingID.has_value(); }

    // For the screens.
    Q_INVOKABLE void goHome() { setRoute(Route::home()); }
    Q_INVOKABLE void openSettings() { setRoute(Route::settings()); }
    Q_INVOKABLE void openRecording(const QString& recordingID) { setRoute(Route::summary(recordingID)); }

signals:
    void routeChanged();

private:
    Route m_route;
};

} // namespace velquin
