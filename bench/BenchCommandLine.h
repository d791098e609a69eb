#pragma once

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <initializer_list>
#include <limits>
#include <optional>

// The command line of a benchmark, read before the program measures anything. "--help" (or "-h")
// anywhere prints the usage on standard output and the program ends with status 0. An option it
// does not take, a missing value, a value that does not read or a file that does not exist is
// one line on standard error, after the program's name, and the program ends with status 2.
//
//   BenchCommandLine line(argc, argv, usage, {"--greedy"}, {"--image"});
//   const std::optional<QString> image = line.existingFile(line.value("--image"));
//   if (const std::optional<int> status = line.exitStatus())
//       return *status;
class BenchCommandLine {
public:
    static constexpr qsizetype anyNumber = std::numeric_limits<qsizetype>::max();

    // `flags` stand alone, `valued` options take the next argument; at most `mostPositional`
    // arguments are neither.
    BenchCommandLine(int argc, char** argv, const char* usage, std::initializer_list<const char*> flags = {},
                     std::initializer_list<const char*> valued = {}, qsizetype mostPositional = 0)
        : program(QFileInfo(QString::fromLocal8Bit(argv[0])).fileName())
    {
        QStringList arguments;
        for (int index = 1; index < argc; ++index)
            arguments.append(QString::fromLocal8Bit(argv[index]));
        if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
            std::fputs(usage, stdout);
            status = 0;
            return;
        }
        const auto named = [](std::initializer_list<const char*> names) {
            QSet<QString> set;
            for (const char* name : names)
                set.insert(QString::fromLatin1(name));
            return set;
        };
        const QSet<QString> takesValue = named(valued);
        const QSet<QString> standsAlone = named(flags);
        for (qsizetype index = 0; index < arguments.size() && !status; ++index) {
            const QString& argument = arguments[index];
            if (takesValue.contains(argument)) {
                if (index + 1 == arguments.size())
                    refuse(QStringLiteral("%1 needs a value").arg(argument));
                else
                    givenValues.insert(argument, arguments[++index]);
            } else if (standsAlone.contains(argument)) {
                givenFlags.insert(argument);
            } else if (argument.startsWith(u'-')) {
                refuse(QStringLiteral("unknown option \"%1\"").arg(argument));
            } else if (givenPositionals.size() == mostPositional) {
                refuse(QStringLiteral("unexpected argument \"%1\"").arg(argument));
            } else {
                givenPositionals.append(argument);
            }
        }
    }

    bool flag(const char* name) const { return givenFlags.contains(QString::fromLatin1(name)); }

    std::optional<QString> value(const char* option) const
    {
        const auto found = givenValues.constFind(QString::fromLatin1(option));
        return found == givenValues.cend() ? std::nullopt : std::optional<QString>(*found);
    }

    const QStringList& positionals() const { return givenPositionals; }
    std::optional<QString> positional(qsizetype index) const
    {
        return index < givenPositionals.size() ? std::optional<QString>(givenPositionals[index]) : std::nullopt;
    }

    // `text` as a whole number of at least `minimum`, or `fallback` when it was not given.
    int count(const std::optional<QString>& text, const char* what, int fallback, int minimum = 1)
    {
        if (!text)
            return fallback;
        bool read = false;
        const int number = text->toInt(&read);
        if (read && number >= minimum)
            return number;
        refuse(QStringLiteral("%1 takes a whole number of at least %2, not \"%3\"")
                   .arg(QLatin1String(what))
                   .arg(minimum)
                   .arg(*text));
        return fallback;
    }

    // The value of `option`, which must be one of `allowed`.
    std::optional<QString> choice(const char* option, std::initializer_list<const char*> allowed)
    {
        const std::optional<QString> given = value(option);
        if (!given)
            return std::nullopt;
        QStringList names;
        for (const char* name : allowed)
            names.append(QString::fromLatin1(name));
        if (names.contains(*given))
            return given;
        refuse(QStringLiteral("%1 takes %2, not \"%3\"")
                   .arg(QLatin1String(option), names.join(QLatin1String(" or ")), *given));
        return std::nullopt;
    }

    // `path`, refused when nothing is found there.
    QString existingFile(const QString& path)
    {
        if (!QFileInfo::exists(path))
            refuse(QStringLiteral("no such file \"%1\"").arg(path));
        return path;
    }

    // The same for a file that may be left out.
    std::optional<QString> existingFile(const std::optional<QString>& path)
    {
        if (path)
            existingFile(*path);
        return path;
    }

    QStringList existingFiles(const QStringList& paths)
    {
        for (const QString& path : paths)
            existingFile(path);
        return paths;
    }

    // Only the first refusal is printed: it is the one the user has to fix first.
    void refuse(QString message)
    {
        if (status)
            return;
        // One line, whatever an argument held.
        for (QChar& c : message)
            if (c.category() == QChar::Other_Control)
                c = u'?';
        std::fprintf(stderr, "%s: %s (see --help)\n", qPrintable(program), qPrintable(message));
        status = 2;
    }

    // Set once the program has nothing to run: 0 after the usage, 2 after a refusal.
    std::optional<int> exitStatus() const { return status; }

private:
    QString program;
    QHash<QString, QString> givenValues;
    QSet<QString> givenFlags;
    QStringList givenPositionals;
    std::optional<int> status;
};
