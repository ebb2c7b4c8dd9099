// main() of a test program whose every case needs root (loop devices, mounts, device nodes).
// Run by anyone else it runs nothing and exits 77, which ctest reports as skipped; so no skip
// ever stands in a program beside cases that could have run.
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <unistd.h>

#include <cstdio>

inline constexpr int kSkipReturnCode = 77;

#define QUILLFEN_ROOT_ONLY_MAIN(TestClass)                                                   \
    int main(int argc, char** argv) {                                                        \
        if (::geteuid() != 0) {                                                              \
            std::printf("%s needs root: its cases use loop devices and mounts; none ran.\n", \
                        argv[0]);                                                            \
            return kSkipReturnCode;                                                          \
        }                                                                                    \
        QCoreApplication app(argc, argv);                                                    \
        TestClass test;                                                                      \
        QTEST_SET_MAIN_SOURCE_PATH                                                           \
        return QTest::qExec(&test, argc, argv);                                              \
    }
