#ifndef TESTS_SERVICE_TRKCTLRUN_H
#define TESTS_SERVICE_TRKCTLRUN_H

// This build's trkctl (TRKCTL_BIN), run without a shell, and its --json output.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "support/TestSupport.h"

inline int Trkctl(const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv{TRKCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return trktest::runProgram(argv, 60000, out);
}

inline QJsonObject JsonOf(const std::string &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.object();
}

#endif
