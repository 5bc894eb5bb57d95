#pragma once

#include "backend/Heartbeat.h"

// Update heartbeat: asks for a tray refresh every 1000 ms, from start() until
// it is asked to stop. It beats on the GUI thread, which sleeps in between.
class QThreadUpdateGui : public Heartbeat
{
    Q_OBJECT
public:
    static constexpr int periodMs = 1000;

    explicit QThreadUpdateGui(QObject* parent = nullptr);

signals:
    void signal_update_tree();

protected:
    void beat() override;
};
