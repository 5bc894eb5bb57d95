/*
 * Each beat of the 1000 ms timer emits signal_update_tree.
 */
#include "backend/QThreadUpdateGui.h"

QThreadUpdateGui::QThreadUpdateGui(QObject* parent) : Heartbeat(periodMs, parent) {}

void QThreadUpdateGui::beat()
{
    emit signal_update_tree();
}
