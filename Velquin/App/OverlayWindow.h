#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickView>

#include <memory>
#include <optional>

class QQmlEngine;

namespace velquin {

class Defaults;
class OverlayManager;

// The small card that floats above other windows while a meeting is detected or a recording runs.
// It never takes the keyboard focus, so clicking its buttons leaves the meeting program in front.
// It can be dragged anywhere; its place is remembered ("OverlayWindowOrigin") and used again while
// it is still on a screen. Main thread only.
class OverlayWindow : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString durationLabel READ durationLabel NOTIFY changed)
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString appName READ appName NOTIFY changed)
    Q_PROPERTY(double level READ level NOTIFY changed)
    Q_PROPERTY(QString attention READ attention NOTIFY changed)
    Q_PROPERTY(double dismissProgress READ dismissProgress NOTIFY changed)
public:
    static inline const QString kOriginKey = QStringLiteral("OverlayWindowOrigin");
    static constexpr int kWidth = 274;
    static constexpr int kHeight = 42;

    OverlayWindow(OverlayManager& manager, QQmlEngine* engine, Defaults& defaults, QObject* parent = nullptr);
    ~OverlayWindow() override;

    QQuickView* view() const { return m_view.get(); }

    QString kind() const;
    QString durationLabel() const;
    QString appName() const;
    double level() const;
    QString attention() const;
    double dismissProgress() const;

    // The stored place when the card would show at least a sliver on a screen.
    std::optional<QPoint> savedOrigin() const;
    QPoint defaultOrigin() const;

    // Moves the card with the pointer; endDrag() remembers where it was left.
    Q_INVOKABLE void moveBy(int dx, int dy);
    Q_INVOKABLE void endDrag();
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void discard();
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    void follow(bool shown);
    void saveOrigin();

    OverlayManager& m_manager;
    QQmlEngine* m_engine;
    Defaults& m_defaults;
    std::unique_ptr<QQuickView> m_view;
    bool m_originUnsaved = false;
};

} // namespace velquin
