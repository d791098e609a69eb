#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP end the application in order, as its Quit command does. The handler
// only writes the signal's number to a socket; the event loop reads it and emits `received`, so
// no work ever runs inside the handler. One instance at a time; it restores the default
// handlers when it goes.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signal);

private:
    void readPending();

    QSocketNotifier* notifier = nullptr;
};
