#include "backend/Heartbeat.h"

#include "support/IdleTimer.h"

#include <QTimer>

Heartbeat::Heartbeat(int periodMs, QObject* parent) : QObject(parent), m_timer(new QTimer(this))
{
    // A periodic timer keeps its beats one period apart without drifting.
    m_timer->setTimerType(tb::idleTimerType());
    m_timer->setInterval(periodMs);
    connect(m_timer, &QTimer::timeout, this, [this] { beat(); });
}

void Heartbeat::start()
{
    m_timer->start();
    started();
}

void Heartbeat::request_stop()
{
    m_timer->stop();
}

bool Heartbeat::isRunning() const
{
    return m_timer->isActive();
}
