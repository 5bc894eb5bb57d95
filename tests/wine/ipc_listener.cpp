// The single-instance listener of a running copy, alone: it listens on
// "ipc_stablediffusion" like a running traybridge.exe but holds no TCP port,
// writes "listening" once it does and "knocked" for each copy it answers.
#include "shell/IPCServer.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    IPC::Server server;
    server.setCallback([] {
        std::fputs("knocked\n", stdout);
        std::fflush(stdout);
    });
    server.start();
    std::fputs("listening\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
