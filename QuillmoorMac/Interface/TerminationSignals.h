#pragma once

#include <QObject>

#include <array>
#include <csignal>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP end the application in order, as its Quit command does. The handler
// only writes the signal's number to a socket; the event loop reads it and emits `received`, so
// no work ever runs inside the handler. A signal inherited as ignored (`nohup`, a background job
// of a script) stays ignored: the user set it aside. One instance at a time; it restores the
// inherited actions when it goes.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    static constexpr std::array<int, 3> handledSignals{SIGTERM, SIGINT, SIGHUP};

signals:
    void received(int signal);

private:
    void readPending();

    QSocketNotifier* notifier = nullptr;
    struct Inherited {
        struct sigaction action {};
        bool replaced = false;
    };
    std::array<Inherited, handledSignals.size()> inherited;
};
