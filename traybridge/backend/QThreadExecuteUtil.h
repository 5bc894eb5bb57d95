#pragma once

#include "backend/Heartbeat.h"

// Liveness heartbeat: reads two settings once, then asks for a probe of the
// web UI every 3000 ms, from start() until it is asked to stop. The reads
// count towards the first period. It beats on the GUI thread, which sleeps in
// between.
class QThreadExecuteUtil : public Heartbeat
{
    Q_OBJECT
public:
    static constexpr int periodMs = 3000;

    explicit QThreadExecuteUtil(QObject* parent = nullptr);

signals:
    void signal_get_stable_diffusion_progress_bar();

protected:
    // The reads follow from the event loop, so that a box they raise does not
    // hold up the caller of start(); beats go on while it is open.
    void started() override;
    void beat() override;

private:
    void readSettings();
};
