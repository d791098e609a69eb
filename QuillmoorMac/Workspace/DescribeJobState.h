#pragma once

#include <QMetaType>
#include <QString>

// Where a job is in the describe cycle. Compared by value: two failures are equal when their
// messages are.
class DescribeJobState {
public:
    enum class Case { ready = 0, describing = 1, described = 2, failed = 3 };

    static DescribeJobState ready() { return DescribeJobState(Case::ready); }
    static DescribeJobState describing() { return DescribeJobState(Case::describing); }
    static DescribeJobState described() { return DescribeJobState(Case::described); }
    static DescribeJobState failed(QString message) { return DescribeJobState(Case::failed, std::move(message)); }

    DescribeJobState() = default;  // ready

    Case kind() const { return caseValue; }
    // The user-facing sentence of a failure; empty for the other cases.
    QString message() const { return failureMessage; }

    bool operator==(const DescribeJobState&) const = default;

private:
    explicit DescribeJobState(Case kind, QString message = QString())
        : caseValue(kind), failureMessage(std::move(message))
    {
    }

    Case caseValue = Case::ready;
    QString failureMessage;
};

Q_DECLARE_METATYPE(DescribeJobState)
