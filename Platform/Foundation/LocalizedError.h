#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The one base of every error a user can see: it carries a sentence for people.
class LocalizedError : public std::exception {
public:
    virtual QString errorDescription() const = 0;
    const char* what() const noexcept override;

private:
    mutable QByteArray whatText;
};
