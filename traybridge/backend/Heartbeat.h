#pragma once

#include <QObject>

class QTimer;

// A beat every period on the thread the object lives in (the GUI thread),
// the first one period after start() (on Windows within a system tick, see
// tb::idleTimerType). Between beats that thread sleeps in its event loop: a
// beat costs one wake-up of it and no thread of its own.
class Heartbeat : public QObject
{
    Q_OBJECT
public:
    explicit Heartbeat(int periodMs, QObject* parent = nullptr);

    // All three on the object's thread. No beat comes after request_stop().
    void start();
    void request_stop();
    bool isRunning() const;

protected:
    // Right after the timer has started.
    virtual void started() {}
    // Each beat: emit the subclass's signal.
    virtual void beat() = 0;

private:
    QTimer* m_timer;
};
