// The small cluster of tests/fixtures/merge as merge and calibrate read
// it, and the golden files of their outputs there, for the tests that call
// their libraries (golden.sh runs papiprobes itself on the same files).
#ifndef GOLDENFILES_H
#define GOLDENFILES_H

#include "compare/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// PROBES_UPDATE_GOLDEN=1: the golden files are rewritten, not compared.
bool updatinggolden();

std::string readfile(const std::string &path);

// Compares text with golden/NAME, or writes it there when updating.
void expectgolden(const std::string &name, const std::string &text);

// Tests on the fixtures: their folder (FIXTURES) is the working directory,
// so documents are named as papiprobes names them there ("today/c01.json").
class Fixtures : public testing::Test {
protected:
    static void SetUpTestSuite();
};

// merge's comparison of today's documents, read as merge reads a folder,
// against the baseline's documents when baseline is set, with the span of
// the documents' times and the provenance each host differs in.
comparison compared(bool bymodel, bool baseline);

#endif
